// The Bluetooth LE send command's own-device ladder on a scripted host and
// the manual clock: its fixed rungs, the caller's session id going to the
// first anchor of any class, and the heal's second run.
#include "services/sessions/outbound/own_device_send.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>

#include "core/services/sessions/outbound/rig.hpp"
#include "support/log_capture.hpp"

namespace pn::outbound {
namespace {

using namespace std::chrono_literals;

const std::string kOwnDeviceSendPeer = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

struct Done final : StartedSend {
  std::string session_id_hex() const override { return "done"; }
};

struct Host final : LadderHost {
  ManualClock clk;
  RelayHintBook hints;
  SkipFacts facts{.own_device = true};
  bool signal_url = true;
  int cost = 2;
  // One queue per rung, consumed from the front on each visit, so two entries let a rung be opened
  // twice with different results. A rung with an empty queue reports Skipped.
  std::map<Rung, std::deque<RungOutcome>> outcomes;
  std::map<Rung, std::chrono::milliseconds> open_takes;
  std::map<Rung, std::uint64_t> prompt_ns_during;
  std::deque<Result<StartedSendPtr>> sends;
  std::deque<bool> redials;
  // A running total that never falls back; open_rung adds to it to mimic consent prompts shown
  // while a rung is opening.
  std::uint64_t prompt_ns = 0;
  // Drawn ids are filled with 1, 2, 3 and so on, which keeps them distinct from each other and
  // from the 0xC0 of caller_id() in these short runs.
  std::uint8_t next_sid = 1;
  std::vector<Rung> opened;
  std::vector<AnchorSend> sent;

  Clock& clock() override { return clk; }
  boost::asio::awaitable<RungOutcome> open_rung(const std::string&, Rung rung) override {
    // Recorded before the outcome is looked up, so skipped rungs appear in the list too.
    opened.push_back(rung);
    // Moving the manual clock here makes the rung appear to take that long, without real waiting.
    if (auto it = open_takes.find(rung); it != open_takes.end()) clk.advance(it->second);
    if (auto it = prompt_ns_during.find(rung); it != prompt_ns_during.end()) prompt_ns += it->second;
    auto& q = outcomes[rung];
    if (q.empty()) co_return Skipped{};
    RungOutcome o = std::move(q.front());
    q.pop_front();
    co_return o;
  }
  SkipFacts skip_facts(const std::string&) override {
    SkipFacts f = facts;
    // The signal_url member overrides whatever facts holds, so this answer and has_signal_url()
    // cannot disagree.
    f.signal_url = signal_url;
    return f;
  }
  bool is_own_device(const std::string&) override { return facts.own_device; }
  bool has_signal_url() override { return signal_url; }
  int network_cost() override { return cost; }
  bool ble_cert_link_keys(const std::string&) override { return false; }
  void drop_stranded_ble_wire(const std::string&) override {}
  std::shared_ptr<void> arm_row(const std::string&, std::string& row_text) override {
    row_text = "~1";
    return std::make_shared<int>(0);
  }
  bool stranded_exchange_redials(const std::string&, const std::string&) override {
    // With nothing scripted a stranded anchor is not redialled, and the ladder goes on to the next
    // rung.
    if (redials.empty()) return false;
    const bool r = redials.front();
    redials.pop_front();
    return r;
  }
  void honour_deferred_unknown_peer(const std::string&) override {}
  void forget_peer_addrs(const std::string&) override {}
  void mark_ble_exchange_stranded(const std::string&) override {}
  RelayHintBook& relay_hints() override { return hints; }
  Result<SessionId> random_session_id() override {
    SessionId s{};
    s.fill(next_sid++);
    return s;
  }
  std::uint64_t prompt_wait_total_ns() override { return prompt_ns; }
  boost::asio::awaitable<Result<StartedSendPtr>> send_over_anchor(AnchorSend send) override {
    // Recorded before the result is chosen, so failed sends keep their session ids for the tests
    // to compare.
    sent.push_back(std::move(send));
    if (sends.empty()) co_return fail(PnError::transport("no scripted send"));
    auto r = std::move(sends.front());
    sends.pop_front();
    co_return r;
  }
};

// A heal whose refresh moves the peer from one trust snapshot to another.
struct Heal final : HealHost {
  std::deque<std::optional<PeerTrust>> snapshots;
  HealCooldowns book;
  int refreshes = 0;
  std::optional<PeerTrust> classify_device(const std::string&) override {
    // The last snapshot is never removed, so it answers all later calls. At least one must be set
    // before the run, as front() on an empty deque is undefined.
    auto s = snapshots.front();
    if (snapshots.size() > 1) snapshots.pop_front();
    return s;
  }
  Status pull_roster() override {
    // Only roster pulls are counted; the friend graph refresh leaves the counter alone.
    ++refreshes;
    return {};
  }
  Status refresh_friend_graph() override { return {}; }
  std::optional<std::string> account_of_device(const std::string&) override { return std::nullopt; }
  std::string own_account_id() override { return "own"; }
  Status refetch_friend_keys(const std::string&) override { return {}; }
  std::int64_t unix_now_secs() override { return 1000; }
  HealCooldowns& cooldowns() override { return book; }
};

// The null member is harmless here because Host::send_over_anchor only stores the anchor and never
// uses it.
Opened anchor(AnchorClass cls) { return Opened{ControlAnchor{cls, nullptr, std::nullopt}}; }
PnError stranded() { return PnError::transport("peer did not return candidates within 15s"); }

SessionId caller_id() {
  SessionId s{};
  s.fill(0xC0);
  return s;
}

OwnDeviceLadder own_send(std::shared_ptr<std::atomic<bool>> flag) {
  return OwnDeviceLadder{kOwnDeviceSendPeer, caller_id(), std::move(flag), {control::NearbyFileDesc{"f", "a.txt", 1, "", "", {}, 0}},
                         nullptr};
}

// Runs the ladder with a trust snapshot that stays the same throughout, so these tests see the
// ladder without a change of trust. A missing flag is replaced by one set to true.
Result<StartedSendPtr> run(Host& host, std::shared_ptr<std::atomic<bool>> flag = nullptr) {
  Heal heal;
  heal.snapshots = {PeerTrust{0, "own"}};
  if (!flag) flag = std::make_shared<std::atomic<bool>>(true);
  return test::run_to_end(run_own_device_send(host, heal, own_send(std::move(flag))));
}

TEST(OwnDeviceLadder, EndsWithTheErrorItsRungsEarned) {
  const std::string p = kOwnDeviceSendPeer;
  struct Case {
    const char* name;
    std::function<void(Host&)> script;
    ErrorKind kind;
    std::string message;
  };
  // Kind and full message are both compared. An empty script skips all rungs, which is reported
  // differently from rungs that were tried and failed. A lone BLE failure keeps its own text.
  const std::vector<Case> cases = {
      {"three skips", [](Host&) {}, ErrorKind::PeerNoApplicableRung,
       "peer " + p +
           " is not reachable right now: no route was even tried (BLE: no control handle for this peer; LAN: no known "
           "control address for this peer; server: the signal server did not come up)"},
      {"BLE would not open, the rest skipped",
       [](Host& h) { h.outcomes[Rung::Ble].push_back(NotOpened{PnError::transport("ble: gatt connect failed")}); },
       ErrorKind::BleLinkOpenFailed, "ble: gatt connect failed"},
      {"LAN and server fail on a device with no route",
       [](Host& h) {
         // Cost 3 is what makes these two failures read as an offline device. The next case keeps
         // that cost but adds a BLE failure, and the verdict becomes PeerNotReachable.
         h.cost = 3;
         h.outcomes[Rung::Lan].push_back(NotOpened{PnError::transport("connect control 10.0.0.2:53318: unreachable")});
         h.outcomes[Rung::Server].push_back(NotOpened{PnError::transport("signal: not connected")});
       },
       ErrorKind::DeviceOffline, "peer " + p + " is not reachable right now: this device has no network route at all"},
      {"a BLE failure among them is no offline device",
       [](Host& h) {
         h.cost = 3;
         h.outcomes[Rung::Ble].push_back(NotOpened{PnError::transport("ble: gatt connect failed")});
         h.outcomes[Rung::Lan].push_back(NotOpened{PnError::transport("connect control 10.0.0.2:53318: unreachable")});
       },
       ErrorKind::PeerNotReachable, "peer " + p + " is not reachable right now (no LAN, BLE, or server route)"},
      {"the relay says the peer is offline",
       [](Host& h) {
         // Here the rung does open and the send over it fails, so the relay's own words end up in
         // the final message.
         h.outcomes[Rung::Server].push_back(anchor(AnchorClass::ServerSignal));
         h.sends.push_back(fail(PnError::transport("signal: peer offline")));
       },
       ErrorKind::RelayPeerOffline,
       "peer " + p + " is not reachable right now (no LAN, BLE, or server route) — the relay reported signal: peer offline"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Host host;
    c.script(host);
    auto r = run(host);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.message);
    // Holds for each case: a skip or a failure never stops the ladder from trying the later rungs,
    // and the order is fixed.
    EXPECT_EQ(host.opened, (std::vector<Rung>{Rung::Ble, Rung::Lan, Rung::Server}));
  }
}

TEST(OwnDeviceLadder, AStrandedLanAnchorIsRedialledOnceThenTheServerCarries) {
  Host host;
  // BLE has no script and is skipped. LAN opens and strands, the first redial answer allows
  // another try, that strands as well, and the second answer sends the ladder on to the server,
  // whose send succeeds.
  host.outcomes[Rung::Lan] = {anchor(AnchorClass::Lan), anchor(AnchorClass::Lan)};
  host.outcomes[Rung::Server].push_back(anchor(AnchorClass::ServerSignal));
  host.sends = {fail(stranded()), fail(stranded()), StartedSendPtr(std::make_shared<Done>())};
  host.redials = {true, false};  // the peer_transfer table grants the first "link-dropped" only
  auto r = run(host);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(host.opened, (std::vector<Rung>{Rung::Ble, Rung::Lan, Rung::Lan, Rung::Server}));
  ASSERT_EQ(host.sent.size(), 3u);
  // The caller's id is used for one send only. The redial and the server send each draw a new one,
  // so no two exchanges share an id.
  EXPECT_EQ(host.sent[0].session_id, caller_id());
  EXPECT_NE(host.sent[1].session_id, caller_id());
  EXPECT_NE(host.sent[2].session_id, host.sent[1].session_id);
}

TEST(OwnDeviceLadder, LadderTimeStopsTheNextRungAndConsentTimeDoesNot) {
  struct Case {
    const char* name;
    std::chrono::milliseconds ble_takes;
    std::uint64_t consent_ns;
    bool lan_started;
  };
  // The cases place the limit between 44 s and 46 s of the ladder's own time. Consent is
  // subtracted, but at most 90 s of it: 130 - 90 leaves 40 s and LAN starts, while 140 - 90 leaves
  // 50 s and it does not.
  for (const Case c : {Case{"46 s of its own", 46s, 0, false}, Case{"44 s of its own", 44s, 0, true},
                       Case{"130 s, 90 s of it consent", 130s, 90'000'000'000ull, true},
                       Case{"140 s, 100 s of consent: only 90 s credited", 140s, 100'000'000'000ull, false}}) {
    SCOPED_TRACE(c.name);
    Host host;
    host.open_takes[Rung::Ble] = c.ble_takes;
    host.prompt_ns_during[Rung::Ble] = c.consent_ns;
    host.outcomes[Rung::Ble].push_back(NotOpened{PnError::transport("ble: gatt connect failed")});
    pn::test::LogCapture logs;
    auto r = run(host);
    // The run fails either way, since no later rung has a script; only the list of opened rungs
    // and the log show whether the budget stopped it.
    ASSERT_FALSE(r);
    EXPECT_EQ(host.opened.size() > 1, c.lan_started);
    EXPECT_EQ(logs.with_message("send anchor ladder budget exhausted — not starting the next rung").size(),
              c.lan_started ? 0u : 1u);
  }
}

TEST(OwnDeviceLadder, TheCallersIdGoesToTheFirstAnchorOfAnyClass) {
  Host host;
  host.outcomes[Rung::Ble].push_back(anchor(AnchorClass::Ble));
  host.outcomes[Rung::Lan].push_back(anchor(AnchorClass::Lan));
  // The BLE send strands with no redial scripted, so the LAN anchor carries the second send, under
  // a drawn id.
  host.sends = {fail(stranded()), StartedSendPtr(std::make_shared<Done>())};
  auto flag = std::make_shared<std::atomic<bool>>(true);
  auto r = run(host, flag);
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(host.sent.size(), 2u);
  EXPECT_EQ(host.sent[0].session_id, caller_id());  // a BLE anchor takes it too
  EXPECT_NE(host.sent[1].session_id, caller_id());
  // The flag went in as true; after a run that has used the caller's id it must read false.
  EXPECT_FALSE(flag->load());
}

TEST(OwnDeviceLadder, TheHealsSecondRunDrawsAFreshId) {
  Host host;
  host.outcomes[Rung::Lan] = {anchor(AnchorClass::Lan), anchor(AnchorClass::Lan)};
  // The lane mismatch is what calls for the heal. Both runs take from the same queues, so the
  // second LAN anchor and the second send belong to the second run.
  host.sends = {fail(PnError::protocol("trust-lane mismatch: we opened the same-account lane, the receiver serves friend")),
                StartedSendPtr(std::make_shared<Done>())};
  Heal heal;
  heal.snapshots = {PeerTrust{1, "friend"}, PeerTrust{0, "own"}};  // the refresh changed how we see the peer
  auto flag = std::make_shared<std::atomic<bool>>(true);
  auto r = test::run_to_end(run_own_device_send(host, heal, own_send(flag)));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(heal.refreshes, 1);
  ASSERT_EQ(host.sent.size(), 2u);
  EXPECT_EQ(host.sent[0].session_id, caller_id());
  EXPECT_NE(host.sent[1].session_id, caller_id());
  // The mismatch ends the first run at LAN without trying the server, and the second run starts
  // again from BLE.
  EXPECT_EQ(host.opened, (std::vector<Rung>{Rung::Ble, Rung::Lan, Rung::Ble, Rung::Lan}));
}

}  // namespace
}  // namespace pn::outbound

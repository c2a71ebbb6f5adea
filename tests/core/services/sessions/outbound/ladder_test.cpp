// The send anchor ladder over a scripted host: skip reasons, budget, the
// stranded-exchange fall-through with its one re-dial, and the final error.
#include "services/sessions/outbound/ladder.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>

#include "domain/nearby_error.hpp"
#include "core/services/sessions/outbound/rig.hpp"
#include "support/log_capture.hpp"

namespace pn::outbound {
namespace {

using namespace std::chrono_literals;

const std::string kLadderPeer = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A started send that has nothing but an id, enough for the ladder to return as its success.
class NamedSend final : public StartedSend {
 public:
  explicit NamedSend(std::string id) : id_(std::move(id)) {}
  std::string session_id_hex() const override { return id_; }

 private:
  std::string id_;
};

// A host that plays back scripts: outcomes, sends and redials are taken from the front of their
// queues. An empty queue has a fixed answer: the rung is skipped, the send fails with a Transport
// error, no re-dial is allowed. `opened`, `sent` and `calls` keep what the ladder did, in order.
struct FakeLadderHost final : LadderHost {
  ManualClock clk;
  RelayHintBook hints;
  SkipFacts facts;
  std::map<Rung, std::deque<RungOutcome>> outcomes;
  std::deque<Result<StartedSendPtr>> sends;
  std::deque<bool> redials;
  // Clock time that each opening of a rung uses up.
  std::map<Rung, std::chrono::milliseconds> open_takes;
  std::uint64_t prompt_ns = 0;
  // Added to prompt_ns once, during the first opening, so the ladder sees it as time spent on a
  // prompt while that rung was being tried.
  std::uint64_t prompt_ns_after_first_open = 0;
  int cost = 2;
  bool signal_url = false;
  bool cert_link_keys = false;
  // Session ids are filled with 1, then 2 and so on, which lets a test tell which draw an anchor
  // got.
  std::uint8_t next_sid = 1;

  std::vector<Rung> opened;
  std::vector<AnchorSend> sent;
  std::vector<std::string> calls;
  int rows_armed = 0;
  int rows_live = 0;

  Clock& clock() override { return clk; }
  boost::asio::awaitable<RungOutcome> open_rung(const std::string&, Rung rung) override {
    opened.push_back(rung);
    // Moving the clock inside the call makes the opening look slow without any real waiting.
    if (auto it = open_takes.find(rung); it != open_takes.end()) clk.advance(it->second);
    if (opened.size() == 1) prompt_ns += prompt_ns_after_first_open;
    auto& q = outcomes[rung];
    if (q.empty()) co_return Skipped{};
    RungOutcome o = std::move(q.front());
    q.pop_front();
    co_return o;
  }
  SkipFacts skip_facts(const std::string&) override {
    // The host's own signal_url overwrites the one in `facts`, so tests set the field on the host;
    // a value in facts.signal_url would be lost here.
    SkipFacts f = facts;
    f.signal_url = signal_url;
    return f;
  }
  bool is_own_device(const std::string&) override { return facts.own_device; }
  bool has_signal_url() override { return signal_url; }
  RelayHintBook& relay_hints() override { return hints; }
  void drop_stranded_ble_wire(const std::string&) override { calls.push_back("drop-stranded"); }
  std::shared_ptr<void> arm_row(const std::string&, std::string& row_text) override {
    ++rows_armed;
    ++rows_live;
    row_text = "row-1";
    // A shared_ptr with a deleter runs it even when the pointer is null, so rows_live drops when
    // the ladder lets go of its last copy. The deleter holds `this`, so the host must outlive the
    // handle.
    return std::shared_ptr<void>(nullptr, [this](void*) { --rows_live; });
  }
  bool stranded_exchange_redials(const std::string&, const std::string& row) override {
    // The text that arm_row handed out has to come back here unchanged.
    EXPECT_EQ(row, "row-1");
    if (redials.empty()) return false;
    bool r = redials.front();
    redials.pop_front();
    return r;
  }
  void honour_deferred_unknown_peer(const std::string&) override { calls.push_back("honour-deferred"); }
  void forget_peer_addrs(const std::string&) override { calls.push_back("forget-addrs"); }
  void mark_ble_exchange_stranded(const std::string&) override { calls.push_back("mark-stranded"); }
  int network_cost() override { return cost; }
  Result<SessionId> random_session_id() override {
    SessionId s{};
    s.fill(next_sid++);
    return s;
  }
  std::uint64_t prompt_wait_total_ns() override { return prompt_ns; }
  boost::asio::awaitable<Result<StartedSendPtr>> send_over_anchor(AnchorSend send) override {
    sent.push_back(std::move(send));
    // An unscripted send fails but is still recorded in `sent`, so a test can count sends it did
    // not plan.
    if (sends.empty()) co_return fail(PnError::transport("no scripted send"));
    auto r = std::move(sends.front());
    sends.pop_front();
    co_return r;
  }
  bool ble_cert_link_keys(const std::string&) override { return cert_link_keys; }
};

bool contains(const pn::test::LogCapture& logs, std::string_view message) { return !logs.with_message(message).empty(); }
// Position of the first event with this exact message. Two positions compared give the order in
// which the ladder logged them.
std::optional<std::size_t> index_of(const pn::test::LogCapture& logs, std::string_view message) {
  const auto events = logs.events();
  for (std::size_t i = 0; i < events.size(); ++i)
    if (events[i].message == message) return i;
  return std::nullopt;
}

// The anchor has no wire, since the fake send_over_anchor just records it.
Opened opened_anchor(AnchorClass cls) { return Opened{ControlAnchor{cls, nullptr, std::nullopt}}; }
Result<StartedSendPtr> carried() { return StartedSendPtr(std::make_shared<NamedSend>("done")); }
// The same kind and text with which the key exchange reports a silent peer. The ladder knows a
// stranded exchange by such texts, so a change there has to be made here too.
PnError stranded() {
  return PnError::protocol("same-account KEX: no session-ack after hello retransmits (peer never subscribed)");
}

LadderRequest request(std::vector<Rung> rungs) {
  LadderRequest r;
  r.peer = kLadderPeer;
  r.rungs = std::move(rungs);
  r.files = {control::NearbyFileDesc{"f", "a.txt", 1, "", "", {}, 0}};
  return r;
}

TEST(SendLadder, FinalErrorTable) {
  // Rows in order; the first that matches wins.
  const PnError lan_transport = PnError::transport("connect control 10.0.0.2:53318: refused");
  const PnError lan_protocol = PnError::protocol("some protocol failure");
  const PnError exchange = PnError::transport("peer did not return candidates within 15s");
  struct Case {
    const char* name;
    LadderEnd end;
    ErrorKind kind;
    std::string message;
  };
  const std::string p = kLadderPeer;
  // Builds the last failure: the number of the rung it came from, 0 for BLE and 1 for LAN, or
  // kStrandedMarker when the exchange stranded, together with the error.
  auto lf = [](std::uint8_t m, PnError e) { return std::optional<std::pair<std::uint8_t, PnError>>{{m, std::move(e)}}; };
  // The number in a name is the rule the row tests. With two or more tries the text is written
  // anew; with one try the original message is kept and at most the kind changes. In the first
  // "link went silent" row the device also has no route, yet the silence is what gets named.
  const std::vector<Case> cases = {
      {"1 offline after two tries", {p, 2, true, lf(1, lan_transport), "", true}, ErrorKind::DeviceOffline,
       "peer " + p + " is not reachable right now: this device has no network route at all"},
      {"2 link went silent", {p, 3, false, lf(kStrandedMarker, exchange), "", true}, ErrorKind::ControlLinkLost,
       "peer " + p + " is not reachable right now (the control link went silent mid-exchange)"},
      {"2 a stranded hello counts too", {p, 2, true, lf(kStrandedMarker, stranded()), "", false},
       ErrorKind::ControlLinkLost, "peer " + p + " is not reachable right now (the control link went silent mid-exchange)"},
      {"2 needs the exchange text",
       {p, 2, true, lf(kStrandedMarker, PnError::protocol("peer has no cert-KEX responder on this rung")), "", false}, ErrorKind::PeerNotReachable,
       "peer " + p + " is not reachable right now (no LAN, BLE, or server route)"},
      {"3 not reachable", {p, 2, true, lf(1, lan_transport), "", false}, ErrorKind::PeerNotReachable,
       "peer " + p + " is not reachable right now (no LAN, BLE, or server route)"},
      {"4 nothing tried", {p, 0, true, std::nullopt, "BLE: no pairing record for this peer", false},
       ErrorKind::PeerNoApplicableRung,
       "peer " + p + " is not reachable right now: no route was even tried (BLE: no pairing record for this peer)"},
      {"5 BLE would not open", {p, 1, false, lf(0, PnError::transport("gatt connect failed")), "", true},
       ErrorKind::BleLinkOpenFailed, "gatt connect failed"},
      {"6 one LAN try, no route", {p, 1, true, lf(1, lan_transport), "", true}, ErrorKind::DeviceOffline,
       lan_transport.message()},
      {"6 needs a Transport error", {p, 1, true, lf(1, lan_protocol), "", true}, ErrorKind::Protocol,
       lan_protocol.message()},
      {"7 one try with a route", {p, 1, true, lf(1, lan_transport), "", false}, ErrorKind::Transport,
       lan_transport.message()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PnError e = choose_ladder_error(c.end);
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.message(), c.message);
  }
}

// Time spent on prompts is taken off the elapsed time, but at most 90 seconds of it, and the
// budget is spent once 45 seconds remain. 135 s with 120 s of prompts counts as 135 - 90 = 45 and
// is spent, while 134 s gives 44 and is not. More prompt time than elapsed time leaves the budget
// unspent.
TEST(SendLadder, BudgetRule) {
  struct Case {
    std::chrono::nanoseconds elapsed, prompt;
    bool spent;
  };
  for (const Case c : {Case{44s, 0s, false}, Case{45s, 0s, true}, Case{46s, 0s, true}, Case{100s, 60s, false},
                       Case{135s, 90s, true}, Case{134s, 120s, false}, Case{135s, 120s, true}, Case{10s, 60s, false}}) {
    EXPECT_EQ(budget_spent(c.elapsed, c.prompt), c.spent) << c.elapsed.count() << " " << c.prompt.count();
  }
}

// The reason depends on several facts together. A BLE handle on an own device reads as a link
// still authenticating, but with just a pairing record as no control handle. The server rung
// requires an own device once a signal server is configured; the friend server rung does not ask
// for one.
TEST(SendLadder, SkipReasons) {
  struct Case {
    Rung rung;
    SkipFacts facts;
    const char* text;
  };
  const std::vector<Case> cases = {
      {Rung::Ble, {}, "BLE: no pairing record for this peer"},
      {Rung::Ble, {.own_device = true, .ble_handle = true},
       "BLE: a Bluetooth link to this device of your account is up, but it has not finished authenticating for "
       "transfers"},
      {Rung::Ble, {.own_device = true}, "BLE: no control handle for this peer"},
      {Rung::Ble, {.has_record = true, .ble_handle = true}, "BLE: no control handle for this peer"},
      {Rung::Lan, {.control_addr = "10.1.2.3:53318"},
       "LAN: this device has no local IPv4 able to reach the peer's cached address 10.1.2.3:53318"},
      {Rung::Lan, {}, "LAN: no known control address for this peer"},
      {Rung::Server, {.signal_url = true}, "server: not a device on this account"},
      {Rung::Server, {.own_device = true, .signal_url = true}, "server: the signal server did not come up"},
      {Rung::Server, {.own_device = true}, "server: no signal server configured"},
      {Rung::FriendServer, {}, "server: no signal server configured"},
      {Rung::FriendServer, {.signal_url = true}, "server: the signal server did not come up"},
  };
  for (const auto& c : cases) EXPECT_EQ(rung_skip_reason(c.rung, c.facts), c.text);
}

TEST(SendLadder, EmptyAndAllSkipped) {
  {
    FakeLadderHost host;
    // Even with no rung to try, the ladder arms its row once and releases it before returning.
    auto r = test::run_to_end(run_anchor_ladder(host, request({})));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::PeerNoApplicableRung);
    EXPECT_EQ(r.error().message(), "peer " + kLadderPeer + " is not reachable right now: no route was even tried (no rung was offered at all)");
    // The hint is set to false here, which differs from absent: the terminal failures below leave
    // it at nullopt.
    EXPECT_EQ(host.hints.hint(kLadderPeer), false);
    EXPECT_EQ(host.rows_armed, 1);
    EXPECT_EQ(host.rows_live, 0);
  }
  {
    FakeLadderHost host;
    host.facts.own_device = true;
    host.signal_url = true;
    // No outcomes are scripted, so the host skips every rung. The reasons are joined with
    // semicolons in the order of the rungs.
    auto r = test::run_to_end(run_anchor_ladder(host, request({Rung::Ble, Rung::Lan, Rung::Server})));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "peer " + kLadderPeer +
                  " is not reachable right now: no route was even tried (BLE: no control handle for this peer; LAN: no "
                  "known control address for this peer; server: the signal server did not come up)");
    // The server rung was open, not taken.
    EXPECT_EQ(host.hints.hint(kLadderPeer), true);
    // The stranded BLE wire is dropped before the rungs are tried, and the deferred unknown-peer
    // handling follows at the end.
    EXPECT_EQ(host.calls, (std::vector<std::string>{"drop-stranded", "honour-deferred"}));
  }
}

// With cost 3 the ladder takes the device to have no network route. The skipped server rung does
// not count as a try, so this is a single LAN failure: the kind becomes DeviceOffline and the
// dial's own message stays. Two tries would have replaced the text.
TEST(SendLadder, LanFailsServerSkippedWithoutSignalServerOnAnOfflineDevice) {
  FakeLadderHost host;
  host.facts.own_device = true;
  host.cost = 3;
  host.outcomes[Rung::Lan].push_back(NotOpened{PnError::transport("lan control dial to 10.0.0.2:53318 timed out after 8s")});
  pn::test::LogCapture logs;
  auto r = test::run_to_end(run_anchor_ladder(host, request({Rung::Lan, Rung::Server})));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::DeviceOffline);
  EXPECT_EQ(r.error().message(), "lan control dial to 10.0.0.2:53318 timed out after 8s");
  EXPECT_TRUE(contains(logs, "send ladder: rung SKIPPED — it does not apply to this peer"));
  bool skip_text = false;
  for (const auto& e : logs.events())
    for (const auto& f : e.fields) skip_text |= f.name == "why" && f.value == "server: no signal server configured";
  EXPECT_TRUE(skip_text);
}

// The budget is checked between rungs: the first opening runs to its end however long it takes,
// and just the next one is held back. 100 s with 60 s of prompts leaves 40 and goes on; 136 s with
// 120 s leaves 136 - 90 = 46 and stops.
TEST(SendLadder, BudgetStopsTheNextRungAndPromptsAreCredited) {
  struct Case {
    std::chrono::milliseconds first_open;
    std::uint64_t prompt_ns;
    bool second_started;
  };
  for (const Case c : {Case{46s, 0, false}, Case{100s, 60'000'000'000ull, true}, Case{136s, 120'000'000'000ull, false},
                       Case{44s, 0, true}}) {
    FakeLadderHost host;
    host.open_takes[Rung::Lan] = c.first_open;
    host.prompt_ns_after_first_open = c.prompt_ns;
    host.outcomes[Rung::Lan].push_back(NotOpened{PnError::transport("refused")});
    pn::test::LogCapture logs;
    auto r = test::run_to_end(run_anchor_ladder(host, request({Rung::Lan, Rung::Ble})));
    ASSERT_FALSE(r);
    EXPECT_EQ(host.opened.size(), c.second_started ? 2u : 1u) << c.first_open.count();
    // The log line and the missing second opening must go together, so a ladder that stops without
    // saying why fails here.
    EXPECT_EQ(contains(logs, "send anchor ladder budget exhausted — not starting the next rung"), !c.second_started);
  }
}

TEST(SendLadder, StrandedLanRungRedialsOnceThenMovesOn) {
  FakeLadderHost host;
  // Two openings are scripted for LAN, one for the first try and one for the re-dial; both
  // exchanges strand.
  host.outcomes[Rung::Lan] = {opened_anchor(AnchorClass::Lan), opened_anchor(AnchorClass::Lan)};
  host.outcomes[Rung::Ble].push_back(NotOpened{PnError::transport("gatt connect failed")});
  host.sends = {fail(stranded()), fail(stranded())};
  host.redials = {true, false};
  pn::test::LogCapture logs;
  auto r = test::run_to_end(run_anchor_ladder(host, request({Rung::Lan, Rung::Ble})));
  ASSERT_FALSE(r);
  EXPECT_EQ(host.opened, (std::vector<Rung>{Rung::Lan, Rung::Lan, Rung::Ble}));
  // The re-dial did not count as another try: LAN once, BLE once.
  EXPECT_EQ(r.error().kind(), ErrorKind::PeerNotReachable);
  const auto evict = index_of(logs, "evicting the LAN dial address that failed to carry the KEX (sweep F2)");
  const auto strand = index_of(logs, "control anchor stranded the candidate exchange — falling through to the next rung");
  ASSERT_TRUE(evict && strand);
  // The address is given up before the ladder moves on, so the next rung does not start with the
  // failed address still held.
  EXPECT_LT(*evict, *strand);
  // Once for each stranded exchange, the re-dialed one included.
  EXPECT_EQ(std::count(host.calls.begin(), host.calls.end(), "forget-addrs"), 2);
  EXPECT_TRUE(contains(logs, "send ladder: the link under this rung dropped — re-dialing it once"));
}

// BLE and the server rung both strand, and LAN in between is merely refused. The last failure
// decides the final error, so it names the silent link. redials is empty, so neither stranded rung
// is dialed again.
TEST(SendLadder, StrandedBleMarksTheLinkAndTheEndNamesTheSilence) {
  FakeLadderHost host;
  host.outcomes[Rung::Ble].push_back(opened_anchor(AnchorClass::Ble));
  host.outcomes[Rung::Lan].push_back(NotOpened{PnError::transport("refused")});
  host.outcomes[Rung::Server].push_back(opened_anchor(AnchorClass::ServerSignal));
  host.sends = {fail(PnError::transport("control wire failed during the candidate exchange: reset")),
                fail(PnError::transport("peer did not return candidates within 15s"))};
  auto r = test::run_to_end(run_anchor_ladder(host, request({Rung::Ble, Rung::Lan, Rung::Server})));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::ControlLinkLost);
  // Just the BLE strand marks the BLE link; the one on the server rung must not.
  EXPECT_EQ(std::count(host.calls.begin(), host.calls.end(), "mark-stranded"), 1);
}

// The first anchor to open settles the matter. With LAN first, it gets the agreed id and the
// server rung draws id 1. With BLE first, BLE draws id 1 and clears the permission, so LAN gets id
// 2 and not the agreed one.
TEST(SendLadder, PreagreedIdGoesToTheFirstNonBleAnchorOnly) {
  SessionId pre{};
  pre.fill(0xee);
  struct Case {
    std::vector<Rung> rungs;
    std::vector<SessionId> ids;
  };
  SessionId f1{}, f2{};
  f1.fill(1);
  f2.fill(2);
  for (const Case& c : {Case{{Rung::Lan, Rung::Server}, {pre, f1}}, Case{{Rung::Ble, Rung::Lan}, {f1, f2}}}) {
    FakeLadderHost host;
    for (Rung k : c.rungs) host.outcomes[k].push_back(opened_anchor(anchor_class_for(k)));
    // The first send strands and the second succeeds, so each run passes two anchors and shows an
    // id for both.
    host.sends = {fail(stranded()), carried()};
    auto req = request(c.rungs);
    req.preagreed_allowed = std::make_shared<std::atomic<bool>>(true);
    req.preagreed_session_id = pre;
    auto r = test::run_to_end(run_anchor_ladder(host, req));
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_EQ(host.sent.size(), 2u);
    EXPECT_EQ(host.sent[0].session_id, c.ids[0]);
    EXPECT_EQ(host.sent[1].session_id, c.ids[1]);
    // The request was copied into the ladder, but the flag is shared, so its clearing is visible
    // here.
    EXPECT_FALSE(req.preagreed_allowed->load());
    EXPECT_EQ(host.rows_live, 0);
    // A request that names no lane goes out on the own-account lane.
    EXPECT_TRUE(std::holds_alternative<session_kex::OwnAccount>(host.sent[0].lane));
  }
}

// These failures end the ladder at once, since another rung is not tried after them although the
// server rung was offered. The offline report of the relay is matched as a whole: with " (x)"
// added it stays a plain Transport error with its own text.
TEST(SendLadder, TerminalSendFailures) {
  struct Case {
    const char* name;
    PnError error;
    ErrorKind kind;
    std::string message;
    // What the relay hint book holds afterwards; nullopt means that nothing was recorded. Of these
    // failures, just the missing local data path sets it.
    std::optional<bool> hint;
  };
  const std::vector<Case> cases = {
      {"relay offline", PnError::transport("signal: peer offline"), ErrorKind::RelayPeerOffline,
       "peer " + kLadderPeer + " is not reachable right now (no LAN, BLE, or server route) — the relay reported signal: peer offline",
       std::nullopt},
      {"relay offline with more text", PnError::transport("signal: peer offline (x)"), ErrorKind::Transport,
       "signal: peer offline (x)", std::nullopt},
      {"no local data path", PnError::transport("no local data path to the peer"), ErrorKind::Transport,
       "no local data path to the peer", true},
      {"trust lane", PnError::protocol("trust-lane mismatch: we opened the same-account lane, the receiver serves friend"),
       ErrorKind::Protocol, "trust-lane mismatch: we opened the same-account lane, the receiver serves friend", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLadderHost host;
    host.facts.own_device = true;
    host.signal_url = true;
    host.outcomes[Rung::Lan].push_back(opened_anchor(AnchorClass::Lan));
    host.sends = {fail(c.error)};
    auto r = test::run_to_end(run_anchor_ladder(host, request({Rung::Lan, Rung::Server})));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(host.opened.size(), 1u);  // the ladder stopped
    EXPECT_EQ(host.hints.hint(kLadderPeer), c.hint);
    // E2 does not run on these returns.
    EXPECT_EQ(std::count(host.calls.begin(), host.calls.end(), "honour-deferred"), 0);
    // The early returns must release the row as well.
    EXPECT_EQ(host.rows_live, 0);
  }
}

// The rungs in the request are not used: it asks for Server, and the friend ladder tries LAN, then
// BLE if the peer has cert-link keys, then FriendServer.
TEST(FriendLadder, RungsFollowTheCertLink) {
  for (bool keys : {false, true}) {
    FakeLadderHost host;
    host.cert_link_keys = keys;
    crypto::PublicKey32 account{};
    account.fill(0x42);
    auto offer = std::make_shared<std::atomic<bool>>(false);
    // LAN opens and strands, and the other rungs have no script and are skipped. Nothing ends the
    // ladder early, so `opened` shows its full list.
    host.outcomes[Rung::Lan].push_back(opened_anchor(AnchorClass::Lan));
    host.sends = {fail(stranded())};
    pn::test::LogCapture logs;
    auto r = test::run_to_end(run_friend_ladder(host, request({Rung::Server}), account, offer));
    ASSERT_FALSE(r);
    EXPECT_EQ(host.opened, keys ? (std::vector<Rung>{Rung::Lan, Rung::Ble, Rung::FriendServer})
                                : (std::vector<Rung>{Rung::Lan, Rung::FriendServer}));
    ASSERT_EQ(host.sent.size(), 1u);
    const auto* lane = std::get_if<session_kex::AccountKey>(&host.sent[0].lane);
    ASSERT_TRUE(lane);
    EXPECT_EQ(lane->key, account);
    // Compares the pointers: the send must get the caller's own flag, not a copy whose changes the
    // caller would miss.
    EXPECT_EQ(host.sent[0].offer_started, offer);
    const auto line = index_of(logs, 
        "friend ladder: BLE rung NOT offered — no live cert-authenticated friend link on this peer's control handle, "
        "and reopening one cannot produce this lane");
    EXPECT_EQ(line.has_value(), !keys);
    if (line) {
      // The notice about the missing BLE rung has to come before the first rung is tried.
      EXPECT_LT(*line, *index_of(logs, "send ladder: trying the next rung"));
    }
  }
}

// Both server rungs map to one anchor class, so the way back from a class to a rung is not unique.
// A cast is no replacement for the conversion either, because LAN is 1 as a rung and 2 as a class.
TEST(RungClasses, OneConversion) {
  EXPECT_EQ(anchor_class_for(Rung::Ble), AnchorClass::Ble);
  EXPECT_EQ(anchor_class_for(Rung::Lan), AnchorClass::Lan);
  EXPECT_EQ(anchor_class_for(Rung::Server), AnchorClass::ServerSignal);
  EXPECT_EQ(anchor_class_for(Rung::FriendServer), AnchorClass::ServerSignal);
  // The two numberings differ for LAN.
  EXPECT_EQ(static_cast<int>(Rung::Lan), 1);
  EXPECT_EQ(static_cast<int>(AnchorClass::Lan), 2);
}

}  // namespace
}  // namespace pn::outbound

// The post-accept send attempt over fake hosts: the target pick, the rungs,
// the friend hand-off and the heal's one retry with fresh session ids.
#include "services/sessions/outbound/post_accept.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace pn::outbound {
namespace {

// Runs run_send_attempt against in-memory hosts, so the target pick, the rung walk and the heal
// can be checked without a network. FakePostAccept is the host passed in; it owns an OpenLadder,
// which opens rungs and answers sends, and a ChangingTrust, which answers the heal's questions. A
// test sets the script and the flags first, makes one call, then reads back what the fakes
// recorded. The fakes keep that state in plain members, so each case builds a new host.
const std::string kOwn = std::string(64, 'a');
// The one id FakePostAccept::is_own_device accepts, and by default the only entry in its sibling
// list.
const std::string kSibling = std::string(64, 'b');

class Handle final : public StartedSend {
 public:
  std::string session_id_hex() const override { return "h"; }
};

// Every rung opens; the sends answer from a script.
struct OpenLadder final : LadderHost {
  ManualClock clk;
  RelayHintBook hints;
  // Answers are used front to back, one per send; once the script is empty, a send fails with a
  // transport error.
  std::deque<Result<StartedSendPtr>> sends;
  std::vector<AnchorSend> sent;
  std::vector<Rung> opened;
  std::uint8_t next = 1;
  Clock& clock() override { return clk; }
  boost::asio::awaitable<RungOutcome> open_rung(const std::string&, Rung r) override {
    opened.push_back(r);
    // The anchor's handle is null, which works here because send_over_anchor below records the
    // request and never touches a wire.
    co_return Opened{ControlAnchor{anchor_class_for(r), nullptr, std::nullopt}};
  }
  SkipFacts skip_facts(const std::string&) override { return {}; }
  bool is_own_device(const std::string&) override { return true; }
  bool has_signal_url() override { return false; }
  RelayHintBook& relay_hints() override { return hints; }
  void drop_stranded_ble_wire(const std::string&) override {}
  std::shared_ptr<void> arm_row(const std::string&, std::string& t) override {
    t = "r";
    return nullptr;
  }
  bool stranded_exchange_redials(const std::string&, const std::string&) override { return false; }
  void honour_deferred_unknown_peer(const std::string&) override {}
  void forget_peer_addrs(const std::string&) override {}
  void mark_ble_exchange_stranded(const std::string&) override {}
  int network_cost() override { return 0; }
  Result<SessionId> random_session_id() override {
    SessionId s{};
    // The first call gives sixteen bytes of 0x01, the second 0x02, and so on. The 0xcc fill that
    // job() uses would first come up on call 204, so a fresh id can't be mistaken for the offer's.
    s.fill(next++);
    return s;
  }
  std::uint64_t prompt_wait_total_ns() override { return 0; }
  boost::asio::awaitable<Result<StartedSendPtr>> send_over_anchor(AnchorSend s) override {
    // Recorded before the script is consulted, so refused sends count too.
    sent.push_back(std::move(s));
    if (sends.empty()) co_return fail(PnError::transport("refused"));
    // Moved out before the pop, which destroys the front element.
    auto r = std::move(sends.front());
    sends.pop_front();
    co_return r;
  }
  bool ble_cert_link_keys(const std::string&) override { return false; }
};

// The device is unknown on the first classify_device call and belongs to kOwn from the second on,
// so trust looks changed when it is asked for again.
struct ChangingTrust final : HealHost {
  int calls = 0;
  HealCooldowns book;
  std::optional<PeerTrust> classify_device(const std::string&) override {
    return ++calls == 1 ? std::optional<PeerTrust>{} : PeerTrust{0, kOwn};
  }
  Status pull_roster() override { return {}; }
  Status refresh_friend_graph() override { return {}; }
  std::optional<std::string> account_of_device(const std::string&) override { return kOwn; }
  std::string own_account_id() override { return kOwn; }
  Status refetch_friend_keys(const std::string&) override { return {}; }
  std::int64_t unix_now_secs() override { return 1'000; }
  HealCooldowns& cooldowns() override { return book; }
};

struct FakePostAccept final : PostAcceptHost {
  // Declared first and so destroyed last, after the ladder and heal hosts.
  std::shared_ptr<SafeRuntime> rt = *SafeRuntime::build(RuntimeOptions{.worker_threads = 1});
  OpenLadder ladder_host;
  ChangingTrust heal_host;
  std::vector<std::string> siblings{kSibling};
  std::optional<std::string> accepted;
  bool live_ble = false;
  int friend_sends = 0;
  std::optional<std::string> friend_device;
  int started = 0;

  Result<std::string> own_account_id() override { return kOwn; }
  std::optional<std::string> accepted_offer_device(const std::string&) override { return accepted; }
  Status send_to_friend(const PostAcceptJob&, std::optional<std::string> device) override {
    ++friend_sends;
    friend_device = device;
    return {};
  }
  std::vector<std::string> sibling_device_ids() override { return siblings; }
  bool is_own_device(const std::string& d) override { return d == kSibling; }
  bool live_ble_wire(const std::string&) override { return live_ble; }
  LadderHost& ladder() override { return ladder_host; }
  SafeRuntime& runtime() override { return *rt; }
  HealHost& heal() override { return heal_host; }
  Status start_session(const StartedSendPtr&, std::vector<OutgoingFile> files) override {
    ++started;
    // job() carries one file, so a started session must receive exactly that one.
    EXPECT_EQ(files.size(), 1u);
    return {};
  }
};

PostAcceptJob job(std::string account = kOwn, std::optional<std::string> device = std::nullopt) {
  PostAcceptJob j;
  j.offer_key = "offer";
  j.target_account = std::move(account);
  j.target_device = std::move(device);
  j.files = {OutgoingFile{control::NearbyFileDesc{"f", "a", 1, "", "", {}, 0}, "/tmp/a"}};
  // Marks the offer's own session id, so tests can tell which send carried it.
  j.offer_session_id.fill(0xcc);
  return j;
}

TEST(PostAccept, TargetErrors) {
  {
    FakePostAccept host;
    host.siblings.clear();
    const Status s = run_send_attempt(host, job());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(s.error().message(), "same-account offer has no other roster device to send to");
    // The error came before any rung was opened.
    EXPECT_TRUE(host.ladder_host.opened.empty());
  }
  {
    FakePostAccept host;
    // The sibling list still holds kSibling here, yet a named device that is not in the roster is
    // an error and not replaced by that sibling.
    const Status s = run_send_attempt(host, job(kOwn, std::string(64, 'e')));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "same-account offer target " + std::string(64, 'e') + " is not a roster device");
  }
}

TEST(PostAccept, FriendAccountGoesToTheFriendSendWithTheRecordedDevice) {
  FakePostAccept host;
  // Both a recorded device and the job's "given" are present; the recorded one must win.
  host.accepted = "recorded";
  EXPECT_TRUE(run_send_attempt(host, job(std::string(64, 'f'), "given")));
  EXPECT_EQ(host.friend_sends, 1);
  EXPECT_EQ(host.friend_device, "recorded");
  EXPECT_TRUE(host.ladder_host.opened.empty());
}

TEST(PostAccept, RungsAndTheOfferSessionId) {
  for (bool live : {false, true}) {
    FakePostAccept host;
    host.live_ble = live;
    // The first answer fails the Lan send and the second lets the next rung succeed. That next
    // rung is Ble with a live wire and Server without one.
    host.ladder_host.sends = {fail(PnError::protocol("no session-ack after hello retransmits")),
                              StartedSendPtr(std::make_shared<Handle>())};
    EXPECT_TRUE(run_send_attempt(host, job()));
    EXPECT_EQ(host.ladder_host.opened, live ? (std::vector<Rung>{Rung::Lan, Rung::Ble}) : (std::vector<Rung>{Rung::Lan, Rung::Server}));
    SessionId offer{};
    offer.fill(0xcc);
    // Only the first send uses the offer's id; the one on the second rung must differ.
    EXPECT_EQ(host.ladder_host.sent[0].session_id, offer);
    EXPECT_NE(host.ladder_host.sent[1].session_id, offer);
    EXPECT_EQ(host.started, 1);
  }
}

TEST(PostAccept, TrustLaneDivergenceHealsOnceWithFreshIds) {
  FakePostAccept host;
  host.ladder_host.sends = {fail(PnError::protocol("trust-lane mismatch: we opened the same-account lane, the receiver serves friend")),
                            StartedSendPtr(std::make_shared<Handle>())};
  EXPECT_TRUE(run_send_attempt(host, job()));
  // Fatal on mismatch, because the checks below index both entries.
  ASSERT_EQ(host.ladder_host.sent.size(), 2u);
  SessionId offer{};
  offer.fill(0xcc);
  EXPECT_EQ(host.ladder_host.sent[0].session_id, offer);
  EXPECT_NE(host.ladder_host.sent[1].session_id, offer);  // the one-shot flag was used up
  EXPECT_EQ(host.started, 1);
}

}  // namespace
}  // namespace pn::outbound

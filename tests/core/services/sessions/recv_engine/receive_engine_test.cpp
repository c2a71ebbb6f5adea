// The receive engine of a keyed same-account or friend session, over an
// in-memory control pipe in virtual time: the first message, the candidates
// reply, the consent gate and card, the acknowledgement and the hand-over to
// the control loop.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "domain/crypto/encoding.hpp"
#include "services/nearby/recv/webrtc_answering.hpp"
#include "services/sessions/recv_engine/engine.hpp"
#include "services/sessions/receiver/receiver_state.hpp"
#include "support/control_pipe.hpp"
#include "../receiver/loop_driver.hpp"
#include "../receiver/receiver_fixture.hpp"
#include "../../nearby/recv/webrtc_fixture.hpp"

namespace pn::sessions::recv_engine {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs the receive engine on one io_context with fakes at its edges: a key book that logs data
// path calls, a host that answers for the device, and a pipe whose far end plays the sender. A
// test builds a rig, calls run() once, feeds messages with say(), then reads the sent lines, the
// logs and result. Each say() polls until nothing is ready, so only effects that wait on the clock
// need drive_until. Tests that reach serving send a Cancel and wait for result, so the engine's
// coroutine is done before the rig it refers to is destroyed.
class EngineKeyBook final : public ReceiveDataPath {
 public:
  Status register_session_key(const SessionId16& s, const crypto::SecretKey32&) override {
    keyed.push_back(encoding::to_hex(s));
    return {};
  }
  std::optional<crypto::SecretKey32> session_key(const SessionId16&) override { return std::nullopt; }
  void register_peer_identity(const SessionId16&, const PeerIdentity& p) override {
    peers.push_back(p.device_id);
    ephs.push_back(p.eph_pub);
  }
  // Held as the data path holds them: a sink's row lives with it.
  void register_sink(const SessionId16& s, std::shared_ptr<ReceiveSink> sink) override {
    sinks.push_back(encoding::to_hex(s));
    held.push_back(std::move(sink));
  }
  // No file has earlier progress, so the sessions here start from nothing.
  std::optional<transfer::BlockProgress> committed_progress(const SessionId16&, const SessionId16&) override {
    return std::nullopt;
  }
  void session_ended(const SessionId16& s) override { ended.push_back(encoding::to_hex(s)); }
  std::vector<std::string> keyed, peers, sinks, ended;
  std::vector<std::shared_ptr<ReceiveSink>> held;
  std::vector<std::array<std::uint8_t, 32>> ephs;
};

class EngineFakeHost final : public EngineHost {
 public:
  std::vector<control::Candidate> local_candidates(const asio::ip::tcp::endpoint&) override {
    return {control::Candidate{"lan-host", "192.168.7.2:53317"}};
  }
  // Only enabled and is_friend are set. With the other flags at their defaults an own device
  // passes and a friend has to be asked, as ConsentGateRule spells out.
  ConsentGateVerdict consent_gate(const std::optional<std::string>& friend_account) override {
    ConsentGateVerdict v;
    v.enabled = true;
    v.is_friend = friend_account.has_value();
    return v;
  }
  // Ends at once with success, so a session that is handed over finishes without a control loop.
  asio::awaitable<Status> hand_over(ControlMessage first, std::string, ControlTransportHandle) override {
    handed.push_back(std::string(first.kind_name()));
    co_return Status{};
  }
  // Empty unless a test sets local_caps, and then no capability line goes out ahead of the
  // candidates.
  std::optional<control::PeerWifiCapsAdv> peer_wifi_caps() override { return local_caps; }
  asio::awaitable<Status> serve_peer_wifi(const std::string& peer, const std::string& session, ControlTransportHandle wire,
                                          control::PeerWifiCapsAdv caps, std::optional<std::string>) override {
    // Logged before the wait below, so a test can see the request while the formation is still
    // suspended.
    wifi_asked.push_back({peer, session, caps.can_host_ap});
    // As a host's formation does: waits for the joiner's address.
    if (await_reply) {
      auto got = co_await wire->recv();
      // A failed read is logged by its message, so the list shows how the wait ended in either
      // case.
      formation_read.push_back(got ? std::string(got->kind_name()) : got.error().message());
    }
    co_return wifi_result;
  }
  std::optional<control::PeerWifiCapsAdv> local_caps;
  bool await_reply = false;
  std::vector<std::string> formation_read;
  std::vector<std::string> handed;
  struct WifiAsk {
    std::string peer, session;
    bool can_host;
  };
  std::vector<WifiAsk> wifi_asked;
  Status wifi_result;
};

// The hex form of sixteen 0xcc bytes, which run() puts in session_id; text and bytes have to name
// the same session. It stands above kAcceptAck because that string is built from it during static
// initialization.
const std::string kSession = std::string(32, 'c');

struct EngineRig {
  asio::io_context ctx;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<EngineKeyBook> path = std::make_shared<EngineKeyBook>();
  std::shared_ptr<NearbyReceiver> rx = std::make_shared<NearbyReceiver>();
  std::shared_ptr<test::RecordingReceiveListener> listener = std::make_shared<test::RecordingReceiveListener>();
  EngineFakeHost host;
  std::shared_ptr<test::ControlPipeEnd> ours, sender;
  // Empty while the engine is still running. Tests use that to tell a session that goes on from
  // one that ended, well or badly.
  std::optional<Status> result;
  PeerIdentity identity;  // what the key exchange proved

  EngineRig() {
    auto [a, b] = test::make_control_pipe(ctx.get_executor(), {.lan = true, .sealed = true}, {.lan = true, .sealed = true});
    ours = a;
    sender = b;
    // The receiver, the replay cache and the transfer table share one manual clock, so advancing
    // it moves them together.
    rx->clock = clock;
    rx->completed = std::make_shared<ReplayCache>(clock);
    rx->table = std::make_shared<sm::PeerTransferTable>(clock);
    rx->consents = std::make_shared<ConsentRegistry>();
    rx->data_path = path;
  }
  void run(bool is_friend, const std::string& id_text = kSession) {
    ReceiveEngineInput in;
    in.receiver.receiver = rx;
    in.receiver.session_listener = listener;
    in.transport = ours;
    in.session_id_text = id_text;
    in.session_id.fill(0xcc);
    in.peer_device_id = std::string(64, 'd');
    // Stays in lowercase whatever id_text holds, so a test can vary the case of the text id alone.
    in.session_template.session_id = kSession;
    // Copied here, so a test has to set identity before it calls run().
    in.peer_identity = identity;
    in.is_friend = is_friend;
    // The host's gate tells a friend by the presence of this account, so it has to agree with
    // is_friend.
    if (is_friend) in.friend_account = "friend-acct";
    asio::co_spawn(ctx, run_receive_engine(host, std::move(in)), [this](std::exception_ptr e, Status s) {
      // Rethrown out of the poll that runs this handler, so an exception in the engine fails the
      // test instead of leaving result empty.
      if (e) std::rethrow_exception(e);
      result = std::move(s);
    });
    poll();
  }
  void poll() {
    ctx.poll();
    // A context that ran out of work counts as stopped, and later polls would run nothing without
    // this.
    ctx.restart();
  }
  void say(ControlMessage m) {
    // The pipe end and the message are parameters, not captures: the coroutine frame keeps its
    // parameters, while captures would die with the temporary lambda if the send suspended.
    asio::co_spawn(ctx, [](std::shared_ptr<test::ControlPipeEnd> s, ControlMessage m) -> asio::awaitable<void> {
      (void)co_await s->send(m);
    }(sender, std::move(m)), asio::detached);
    poll();
  }
  static control::SessionHello hello_with_file() {
    control::SessionHello h;
    h.session_id = kSession;
    control::NearbyFileDesc f;
    f.file_id = std::string(32, '1');
    f.file_name = "a.txt";
    f.size = 3;
    f.sha256 = std::string(64, '2');
    f.merkle_root = std::string(64, '3');
    f.block_hashes = {std::string(64, '4')};
    h.files = std::vector<control::NearbyFileDesc>{f};
    return h;
  }
};

// Only the start of the line, with no closing brace. Tests compare this many characters, so fields
// after accept may vary.
const std::string kAcceptAck = R"({"type":"session-ack","sessionId":")" + kSession +
                               R"(","deviceCert":"","ephPub":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","accept":true)";

TEST(ReceiveEngine, AnOwnDeviceSessionIsAnsweredAcknowledgedAndServedWithoutAsking) {
  EngineRig rig;
  rig.run(false);
  rig.say(control::Candidates{kSession, {}});
  auto lines = rig.ours->sent_lines();
  // The acknowledgement has to wait for the hello; so far only the candidates are answered.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], R"({"type":"candidates","sessionId":")" + kSession +
                          R"(","candidates":[{"kind":"lan-host","addr":"192.168.7.2:53317"}]})");
  rig.say(EngineRig::hello_with_file());
  lines = rig.ours->sent_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].substr(0, kAcceptAck.size()), kAcceptAck);
  // The gate is enabled and this is no friend, so nothing was ever put up for consent.
  EXPECT_EQ(rig.rx->consents->size(), 0u);
  EXPECT_EQ(rig.path->keyed, std::vector<std::string>{kSession});
  EXPECT_EQ(rig.path->sinks, std::vector<std::string>{kSession});
  EXPECT_EQ(rig.rx->sessions.lock()->count(kSession), 1u);
  rig.say(control::Cancel{kSession, std::nullopt});
  test::drive_until(rig.ctx, *rig.clock, [&] { return rig.result.has_value(); });
  ASSERT_TRUE(rig.result);
  // The row counted above while the session was served has to go when it ends.
  EXPECT_EQ(rig.rx->sessions.lock()->count(kSession), 0u);
}

// The sender's capability record goes to the peer Wi-Fi service with the
// session's ids; formed or refused, the session goes on to the sender's rung.
TEST(ReceiveEngine, APeerWifiRecordIsServedAndTheSessionGoesOnWhateverItsOutcome) {
  for (bool formed : {true, false}) {
    SCOPED_TRACE(formed);
    EngineRig rig;
    // Set before the capability record is sent, because the host returns it as soon as it is
    // asked.
    if (!formed) rig.host.wifi_result = fail(PnError::transport("no consent to form a direct Wi-Fi link with device dddddddd"));
    rig.run(false);
    rig.say(control::Candidates{kSession, {}});
    control::PeerWifiCapsAdv caps;
    caps.can_host_ap = true;
    rig.say(caps);
    ASSERT_EQ(rig.host.wifi_asked.size(), 1u);
    EXPECT_EQ(rig.host.wifi_asked[0].peer, std::string(64, 'd'));
    EXPECT_EQ(rig.host.wifi_asked[0].session, kSession);
    EXPECT_TRUE(rig.host.wifi_asked[0].can_host);
    // A refused link is not the engine's own result: it is still reading and takes the hello next.
    EXPECT_FALSE(rig.result);
    rig.say(EngineRig::hello_with_file());
    auto lines = rig.ours->sent_lines();
    // The candidates reply and the acknowledgement. The capability record gets no line of its own,
    // as this host has no local_caps.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].substr(0, kAcceptAck.size()), kAcceptAck);
    rig.say(control::Cancel{kSession, std::nullopt});
    test::drive_until(rig.ctx, *rig.clock, [&] { return rig.result.has_value(); });
  }
}

// A device with a radio sends its record ahead of its candidates. While its
// formation waits for the joiner's address, the sender's next line may come
// first (over the group link, faster than the anchor): the formation reads
// only its own lines, and the hello it passed over is the session's rung.
TEST(ReceiveEngine, TheRecordGoesFirstAndAHelloThatOvertakesTheFormationIsKeptForTheSession) {
  EngineRig rig;
  control::PeerWifiCapsAdv mine;
  mine.can_host_ap = mine.can_join_ap = true;
  rig.host.local_caps = mine;
  rig.host.await_reply = true;
  rig.run(false);
  rig.say(control::Candidates{kSession, {}});
  auto lines = rig.ours->sent_lines();
  ASSERT_EQ(lines.size(), 2u);
  // rfind with position 0 matches only at the start, so this is a prefix test that leaves the rest
  // of the line open.
  EXPECT_EQ(lines[0].rfind(R"({"type":"peer-wifi-caps","canHostAp":true,"canJoinAp":true)", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind(R"({"type":"candidates")", 0), 0u) << lines[1];

  control::PeerWifiCapsAdv theirs;
  theirs.can_join_ap = true;
  rig.say(theirs);
  ASSERT_EQ(rig.host.wifi_asked.size(), 1u);
  rig.say(EngineRig::hello_with_file());
  EXPECT_TRUE(rig.host.formation_read.empty());
  // This is the line the formation waits for. Once it returns, the engine goes on with the hello
  // it kept, and the acknowledgement appears although no second hello was sent.
  rig.say(control::Candidates{kSession, {control::Candidate{"lan-host", "10.99.0.2:53318"}}});
  EXPECT_EQ(rig.host.formation_read, std::vector<std::string>{"candidates"});
  lines = rig.ours->sent_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2].substr(0, kAcceptAck.size()), kAcceptAck);
  rig.say(control::Cancel{kSession, std::nullopt});
  test::drive_until(rig.ctx, *rig.clock, [&] { return rig.result.has_value(); });
  ASSERT_TRUE(rig.result);
  EXPECT_TRUE(*rig.result) << rig.result->error().display();
}

// The uploader must present the key the sealed offer names; an offer that
// names none (or no 32-byte key) leaves the exchange's key.
TEST(ReceiveEngine, TheUploadersKeyIsTheOnesTheOfferNames) {
  std::array<std::uint8_t, 32> offered{}, exchanged{};
  offered.fill(0x0f);
  exchanged.fill(0x0e);
  // Both base64 spellings of the 32 bytes have to give the offered key. The last value decodes
  // well but to 16 bytes, so its length alone sends the choice back to the exchanged key.
  const struct {
    std::string eph_pub;
    std::array<std::uint8_t, 32> expected;
  } cases[] = {
      {encoding::base64_encode(offered), offered},
      {encoding::base64url_encode(offered), offered},
      {"", exchanged},
      {encoding::base64_encode(std::array<std::uint8_t, 16>{}), exchanged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.eph_pub);
    EngineRig rig;
    rig.identity.eph_pub = exchanged;
    rig.run(false);
    rig.say(control::Candidates{kSession, {}});
    auto hello = EngineRig::hello_with_file();
    hello.eph_pub = c.eph_pub;
    rig.say(hello);
    ASSERT_EQ(rig.path->ephs.size(), 1u);
    EXPECT_EQ(rig.path->ephs[0], c.expected);
    rig.say(control::Cancel{kSession, std::nullopt});
    test::drive_until(rig.ctx, *rig.clock, [&] { return rig.result.has_value(); });
  }
}

TEST(ReceiveEngine, AFriendSessionAsksAndADeclineSendsTheRefusalAndServesNothing) {
  EngineRig rig;
  rig.run(true);
  rig.say(control::Candidates{kSession, {}});
  rig.say(EngineRig::hello_with_file());
  // Holds the session at the question: the hello has arrived, but no sink may exist until someone
  // answers.
  ASSERT_EQ(rig.rx->consents->size(), 1u);
  ASSERT_TRUE(rig.rx->consents->decline(kSession));
  test::drive_until(rig.ctx, *rig.clock, [&] { return rig.result.has_value(); });
  ASSERT_TRUE(rig.result);
  // A decline is a normal end, so the result is a success even though the peer was refused.
  EXPECT_TRUE(*rig.result);
  auto lines = rig.ours->sent_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find(R"("accept":false)"), std::string::npos);
  EXPECT_TRUE(rig.path->sinks.empty());
  EXPECT_EQ(rig.rx->sessions.lock()->count(kSession), 0u);
}

// The sender and the page name a session by its id in lowercase hex; an id
// that came in upper case keys the same rows, not a second set.
TEST(ReceiveEngine, TheTransferRowIsKeyedByTheIdInLowercaseHex) {
  // A friend's row already exists while the question is open, so that path checks the key both
  // before and after consent.
  for (bool is_friend : {false, true}) {
    EngineRig rig;
    const std::string upper(32, 'C');
    // Only the text is in upper case; the id bytes are the same as in the other tests.
    rig.run(is_friend, upper);
    rig.say(control::Candidates{upper, {}});
    auto hello = EngineRig::hello_with_file();
    hello.session_id = upper;
    rig.say(hello);
    if (is_friend) {
      auto rows = rig.rx->table->rows();
      ASSERT_EQ(rows.size(), 1u) << "asking";
      EXPECT_EQ(rows[0].key.session, kSession) << "asking";
      ASSERT_TRUE(rig.rx->consents->accept(kSession));
      // Serving starts some time after accept(), and the registered sink is the sign that it has.
      test::drive_until(rig.ctx, *rig.clock, [&] { return rig.path->sinks.size() == 1; });
    }
    auto rows = rig.rx->table->rows();
    ASSERT_EQ(rows.size(), 1u) << is_friend;
    EXPECT_EQ(rows[0].key.session, kSession) << is_friend;
    EXPECT_EQ(rig.rx->sessions.lock()->count(kSession), 1u) << is_friend;
    auto lines = rig.ours->sent_lines();
    ASSERT_FALSE(lines.empty());
    // The prefix holds the lowercase id, so the reply does not echo the sender's spelling.
    EXPECT_EQ(lines.back().substr(0, kAcceptAck.size()), kAcceptAck) << is_friend;
    rig.say(control::Cancel{kSession, std::nullopt});
    test::drive_until(rig.ctx, *rig.clock, [&] { return rig.result.has_value(); });
  }
}

TEST(ReceiveEngine, EightRetransmittedHellosAreSkippedAndTheNinthIsUnexpected) {
  // The two sides of the limit: after eight the next message is still read as the first one, while
  // the ninth ends the session with an error.
  for (int n : {8, 9}) {
    EngineRig rig;
    rig.run(false);
    control::SessionHello retransmit;
    retransmit.session_id = std::string(32, 'C');  // case is ignored
    retransmit.device_cert = "cert";
    for (int i = 0; i < n; ++i) rig.say(retransmit);
    // With eight hellos this is the message that reaches the host. With nine the engine has
    // already failed, and it changes nothing.
    rig.say(control::TransferSeen{"t1"});
    test::drive_until(rig.ctx, *rig.clock, [&] { return rig.result.has_value(); });
    ASSERT_TRUE(rig.result) << n;
    if (n == 8) {
      EXPECT_TRUE(*rig.result);
      EXPECT_EQ(rig.host.handed, std::vector<std::string>{"transfer-seen"});
    } else {
      ASSERT_FALSE(*rig.result);
      EXPECT_EQ(rig.result->error(), PnError::protocol("unexpected first post-KEX control message: session-hello"));
    }
  }
}

TEST(ReceiveEngine, FriendSessionsMayNotRunTheSeedEpochHeal) {
  EngineRig rig;
  rig.run(true);
  control::SeedEpoch seed;
  // Names the same device id that run() gives the peer, so the identity matches and the friend
  // session is what gets it refused.
  seed.epoch = {1, 1, 1, std::string(64, 'd')};
  rig.say(seed);
  test::drive_until(rig.ctx, *rig.clock, [&] { return rig.result.has_value(); });
  ASSERT_TRUE(rig.result && !*rig.result);
  EXPECT_EQ(rig.result->error().message(), "unexpected first post-KEX control message: seed-epoch");
  EXPECT_TRUE(rig.host.handed.empty());
}

TEST(ReceiveEngine, TheServerP2pRungGoesToTheAnsweringServiceWhenThereIsOne) {
  for (const bool with_service : {false, true}) {
    SCOPED_TRACE(with_service);
    EngineRig rig;
    auto answering = std::make_shared<test::TestAnswering>();
    // The service takes the offer and then fails, so the engine ends with that error and no live
    // connection is needed.
    answering->fail_answers = true;
    if (with_service) rig.rx->webrtc = answering;
    rig.run(false);
    rig.say(control::Candidates{kSession, {}});
    rig.say(control::WebrtcOffer{kSession, "v=0"});
    if (!with_service) {
      // Refused at once with a path switch, and the peek goes on for the
      // rung the sender takes instead.
      auto refusal = [&] {
        // Searches all lines, because the candidates reply is sent before the refusal.
        for (const auto& l : rig.ours->sent_lines())
          if (l.find("\"path-switch\"") != std::string::npos) return l;
        return std::string{};
      };
      test::drive_until(rig.ctx, *rig.clock, [&] { return !refusal().empty(); }, 10ms, 100);
      const auto line = refusal();
      EXPECT_NE(line.find("\"path\":\"server-p2p\""), std::string::npos) << line;
      EXPECT_NE(line.find("\"reason\":\"peer-declined\""), std::string::npos) << line;
      EXPECT_FALSE(rig.result) << "the peek goes on";
      continue;
    }
    test::drive_until(rig.ctx, *rig.clock, [&] { return rig.result.has_value(); });
    ASSERT_TRUE(rig.result && !*rig.result);
    EXPECT_EQ(rig.result->error().message(), "signalling server unreachable");
    EXPECT_EQ(answering->offers, std::vector<std::string>{"v=0"});
    ASSERT_EQ(answering->sessions.size(), 1u);
    EXPECT_EQ(encoding::to_hex(answering->sessions[0]), kSession);
    ASSERT_EQ(answering->handlers.size(), 1u);
    EXPECT_NE(answering->handlers[0], nullptr);
    EXPECT_EQ(rig.path->keyed, std::vector<std::string>{std::string(32, 'c')});  // keyed before the answer
    // A failed answer leaves no session row behind, although the key was already registered.
    EXPECT_TRUE(rig.rx->sessions.lock()->empty());
  }
}

// A gate that is not enabled asks even for an own device. With it enabled, a friend is let in
// without asking by preauth, or by auto_accept together with graph_fresh; auto_accept alone still
// asks.
TEST(ReceiveEngine, ConsentGateRule) {
  EXPECT_TRUE(must_prompt({}, false));
  EXPECT_FALSE(must_prompt({.enabled = true}, false));
  EXPECT_TRUE(must_prompt({.enabled = true}, true));
  EXPECT_FALSE(must_prompt({.enabled = true, .preauth = true}, true));
  EXPECT_FALSE(must_prompt({.enabled = true, .auto_accept = true, .graph_fresh = true}, true));
  EXPECT_TRUE(must_prompt({.enabled = true, .auto_accept = true}, true));
}

}  // namespace
}  // namespace pn::sessions::recv_engine

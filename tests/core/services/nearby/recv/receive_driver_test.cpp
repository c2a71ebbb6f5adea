// The nearby receive driver over a scripted sender on an in-memory control
// pipe, in virtual time: the pairing gate, the candidates reply, the rung
// peek's outcomes, the restart on a new exchange, the negotiation clock, and
// the path-hold a consent card keeps sending.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "domain/crypto/encoding.hpp"
#include "services/nearby/recv/driver.hpp"
#include "services/nearby/recv/group_hold.hpp"
#include "services/nearby/recv/peek.hpp"
#include "services/nearby/recv/webrtc_answering.hpp"
#include "services/sessions/receiver/consent.hpp"
#include "services/sessions/receiver/receiver_state.hpp"
#include "support/control_pipe.hpp"
#include "../../sessions/receiver/loop_driver.hpp"
#include "../../sessions/receiver/receiver_fixture.hpp"

namespace pn::nearby::recv {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::make_control_pipe;

// Keeps each registered key twice: as hex, where a test can look it up by session id, and as the
// secret that session_key hands back.
class KeyBook final : public sessions::ReceiveDataPath {
 public:
  Status register_session_key(const sessions::SessionId16& s, const crypto::SecretKey32& k) override {
    keys[encoding::to_hex(s)] = encoding::to_hex(k.span());
    // Replaces a key registered earlier for the same session, as the assignment above does, so
    // both maps stay in step.
    secrets.insert_or_assign(encoding::to_hex(s), k);
    return {};
  }
  std::optional<crypto::SecretKey32> session_key(const sessions::SessionId16& s) override {
    auto it = secrets.find(encoding::to_hex(s));
    if (it == secrets.end()) return std::nullopt;
    return it->second;
  }
  void register_peer_identity(const sessions::SessionId16&, const sessions::PeerIdentity&) override {}
  void register_sink(const sessions::SessionId16&, std::shared_ptr<sessions::ReceiveSink>) override {}
  std::optional<transfer::BlockProgress> committed_progress(const sessions::SessionId16&, const sessions::SessionId16&) override {
    return std::nullopt;
  }
  void session_ended(const sessions::SessionId16&) override {}
  std::map<std::string, std::string> keys;
  std::map<std::string, crypto::SecretKey32> secrets;
};

// The scripted surroundings of the driver. A test sets the fields before run() and reads the
// recorded calls afterwards. The driver works on this very object, so it has to outlive the run;
// the Rig owns it.
struct Host final : driver::DriverHost {
  std::shared_ptr<ManualClock> clk;
  std::shared_ptr<sessions::NearbyReceiver> rx;
  // Empty by default, which sends the driver into the pairing gate. Tests of a paired peer set it
  // to Rig::paired().
  std::optional<driver::PairedRecord> record;
  bool mid_transfer = false, own_device = false;
  std::optional<std::string> account;
  std::vector<ControlMessage> admitted_first;
  Status admit_result;
  int unknown_peer_calls = 0;

  std::shared_ptr<Clock> clock() override { return clk; }
  std::optional<driver::PairedRecord> pairing_record(const std::string&) override { return record; }
  bool peer_mid_transfer(const std::string&) override { return mid_transfer; }
  bool is_own_device(const std::string&) override { return own_device; }
  std::optional<std::string> account_of(const std::string&) override { return account; }
  Result<sessions::lifecycle::NearbyReceiverContext> running_context() override {
    sessions::lifecycle::NearbyReceiverContext c;
    c.bound_addr = asio::ip::tcp::endpoint(asio::ip::make_address("0.0.0.0"), 53317);
    c.control_addr = asio::ip::tcp::endpoint(asio::ip::make_address("10.1.2.3"), 53318);
    c.receiver = rx;
    return c;
  }
  Result<crypto::PublicKey32> local_device_pub() override { return crypto::PublicKey32{}; }
  bool receive_gate_allows() override { return true; }
  // Kept so that a test can check it is the same mirror that session_mirror_for finds by session
  // id.
  void record_peer_mirror(const std::string&, const std::shared_ptr<control::MirrorEngine>& m) override {
    peer_mirror = m;
  }
  std::shared_ptr<control::MirrorEngine> peer_mirror;
  // Hands the transport back unchanged, so the lines in sent_lines() stay plain text that tests
  // can compare.
  ControlTransportHandle session_transport(const std::string&, ControlTransportHandle t,
                                           const std::optional<control::SealSaltAdv>&) override {
    return t;
  }
  std::vector<control::Candidate> local_candidates(const asio::ip::tcp::endpoint& bound) override {
    return {control::Candidate{"lan-host", bound.address().to_string() + ":" + std::to_string(bound.port())}};
  }
  // Present by default, yet it is offered only where the receiver also has an answering service.
  std::optional<control::Candidate> webrtc = control::Candidate{"server-p2p", "10.1.2.3:40001"};
  asio::awaitable<std::optional<control::Candidate>> webrtc_candidate() override { co_return webrtc; }
  // Reads one message from the transport it is given. The peek has already taken the hello off the
  // wire, so finding it here shows that the driver puts it back in front for admission. A failed
  // read records nothing and still returns admit_result.
  asio::awaitable<Status> admit(ControlTransportHandle primed) override {
    auto first = co_await primed->recv();
    if (first) admitted_first.push_back(*first);
    co_return admit_result;
  }
  asio::awaitable<Status> unknown_peer(const std::string&) override {
    ++unknown_peer_calls;
    co_return Status{};
  }
  void quick_share_ended(const std::string&) override {}
  void release_quick_share(const std::string&) override {}
  // Empty unless a test sets local_caps, and then no peer-wifi-caps line goes ahead of the
  // candidates.
  std::optional<control::PeerWifiCapsAdv> peer_wifi_caps() override { return local_caps; }
  asio::awaitable<Status> serve_peer_wifi(const std::string& peer, const std::string& session, ControlTransportHandle wire,
                                          control::PeerWifiCapsAdv caps, std::optional<std::string> token) override {
    // Recorded before any waiting, so a test can look at the request while the formation is still
    // under way.
    wifi_asked.push_back({peer, session, caps.can_join_ap, token});
    // As a host's formation does: waits for the joiner's address.
    if (await_reply) {
      auto got = co_await wire->recv();
      // A failed read leaves its error text in the list, so a comparison with the expected kinds
      // shows what went wrong.
      formation_read.push_back(got ? std::string(got->kind_name()) : got.error().message());
    }
    co_return wifi_result;
  }
  std::optional<control::PeerWifiCapsAdv> local_caps;
  bool await_reply = false;
  Status wifi_result;
  struct WifiAsk {
    std::string peer, session;
    bool peer_joins;
    std::optional<std::string> token;
  };
  std::vector<WifiAsk> wifi_asked;
  std::vector<std::string> formation_read;
};

// One receiver, its host and both ends of the pipe. Several runs may follow each other on one Rig
// and share its replay caches, which is what the resend tests rely on.
struct Rig {
  asio::io_context ctx;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<KeyBook> keys = std::make_shared<KeyBook>();
  Host host;
  std::shared_ptr<test::ControlPipeEnd> receiver_end, sender;
  std::optional<Status> result;

  Rig() {
    // Both ends are marked as LAN, in line with the wire kind that run() gives the driver.
    auto [a, b] = make_control_pipe(ctx.get_executor(), {.lan = true}, {.lan = true});
    receiver_end = a;
    sender = b;
    // The receiver gets no answering service here. A test that wants WebRTC offers answered sets
    // rx->webrtc before run().
    auto rx = std::make_shared<sessions::NearbyReceiver>();
    rx->clock = clock;
    rx->completed = std::make_shared<sessions::ReplayCache>(clock);
    rx->hello_replay = std::make_shared<sessions::ReplayCache>(clock);
    rx->table = std::make_shared<sm::PeerTransferTable>(clock);
    rx->data_path = keys;
    // The host and the receiver share one clock, so the driver's waits and the caches follow the
    // same virtual time.
    host.clk = clock;
    host.rx = rx;
  }
  // Fixed bytes, so a test can work out the expected peer id again from the same record.
  static driver::PairedRecord paired() {
    driver::PairedRecord r;
    r.peer_key.fill(0x42);
    r.name = "Phone";
    r.secret = crypto::SecretKey32(std::array<std::uint8_t, 32>{1, 2, 3});
    r.context.fill(9);
    return r;
  }
  void run(std::string session, std::string peer) {
    // Cleared so that drive() waits for this run's end and does not stop at once on the result of
    // an earlier one.
    result.reset();
    driver::DriverInput in{std::move(session), std::move(peer), ControlWireKind::Lan, receiver_end, std::nullopt};
    // This only queues the driver. It starts when the context is next polled or driven, so tests
    // poll before they look at heard().
    asio::co_spawn(ctx, driver::run_receive_driver(host, std::move(in)), [this](std::exception_ptr e, Status s) {
      if (e) std::rethrow_exception(e);
      result = std::move(s);
    });
  }
  // With the defaults this covers up to 500 seconds of virtual time, beyond both the 20-second
  // allowance and the 120-second negotiation clock, and it stops as soon as a result is there.
  void drive(std::chrono::milliseconds step = 100ms, int max = 5'000) {
    test::drive_until(ctx, *clock, [&] { return result.has_value(); }, step, max);
  }
  void say(ControlMessage m) {
    // The lambda captures nothing. The pipe end and the message are parameters, which the
    // coroutine's frame keeps alive until the send is done.
    asio::co_spawn(ctx, [](std::shared_ptr<test::ControlPipeEnd> s, ControlMessage m) -> asio::awaitable<void> {
      (void)co_await s->send(m);
    }(sender, std::move(m)), asio::detached);
    // Runs whatever is ready without moving the clock. The restart is needed because a context
    // that has run out of work stays stopped, and later polls would then do nothing.
    ctx.poll();
    ctx.restart();
  }
  // Covers all runs on this Rig, not just the latest, so a second answered exchange brings the
  // count from 1 to 2.
  std::vector<std::string> heard() { return receiver_end->sent_lines(); }
};

// Thirty-two hex digits, which decode to the 16 bytes of a session id.
const std::string kSid = std::string(32, 'a');
const std::string kSid2 = std::string(32, 'b');

TEST(NearbyReceiveDriver, PairingGateSendsTheUnknownPeerReplyOnlyToADeviceId) {
  struct Case {
    std::string peer;
    bool mid_transfer, own, account;
    ErrorKind kind;
    bool nack;
  };
  // A peer name counts as a device id when it is 64 hex digits of either case. With 63 digits, or
  // a g among them, the driver fails without a reply. A valid id is also left without one while
  // the peer is mid-transfer, is an own device or is bound to an account.
  const std::vector<Case> cases = {
      {std::string(64, 'A'), false, false, false, ErrorKind::UnknownDevice, true},
      {std::string(64, 'e'), false, false, false, ErrorKind::UnknownDevice, true},
      {std::string(63, 'a'), false, false, false, ErrorKind::Transport, false},
      {std::string(63, 'a') + "g", false, false, false, ErrorKind::Transport, false},
      {std::string(64, 'a'), true, false, false, ErrorKind::Transport, false},   // mid-transfer: never a NACK
      {std::string(64, 'a'), false, true, false, ErrorKind::Protocol, false},    // own device
      {std::string(64, 'a'), false, false, true, ErrorKind::Protocol, false},    // bound to an account
  };
  for (const auto& c : cases) {
    // No record is set on the host, so each case goes through the pairing gate.
    Rig rig;
    rig.host.mid_transfer = c.mid_transfer;
    rig.host.own_device = c.own;
    if (c.account) rig.host.account = "acct";
    rig.run(kSid, c.peer);
    rig.drive();
    ASSERT_TRUE(rig.result) << c.peer;
    ASSERT_FALSE(*rig.result) << c.peer;
    EXPECT_EQ(rig.result->error().kind(), c.kind) << c.peer;
    const auto lines = rig.heard();
    if (c.nack) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find("\"unknown-peer\""), std::string::npos);
      EXPECT_NE(lines[0].find(kSid), std::string::npos);
    } else {
      EXPECT_TRUE(lines.empty()) << c.peer;
    }
  }
}

TEST(NearbyReceiveDriver, AnswersCandidatesThenHandsTheHelloToAdmissionAndIgnoresAResendOnlyOnceCompleted) {
  Rig rig;
  rig.host.record = Rig::paired();
  rig.run(kSid, std::string(64, 'c'));
  // Runs the driver as far as the rung peek, where it waits. By then the candidates are sent and
  // the key and mirror are registered.
  rig.ctx.poll();
  rig.ctx.restart();
  auto lines = rig.heard();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], R"({"type":"candidates","sessionId":")" + kSid +
                          R"(","candidates":[{"kind":"lan-host","addr":"10.1.2.3:53318"}]})");
  // The transfer key is registered under the session before any rung, and
  // the session's mirror (which a probed connection joins) is findable by id.
  EXPECT_EQ(rig.keys->keys.count(kSid), 1u);
  const auto sid16 = *encoding::from_hex_array<16>(kSid);
  EXPECT_NE(sessions::session_mirror_for(*rig.host.rx, sid16), nullptr);
  EXPECT_EQ(rig.host.peer_mirror, sessions::session_mirror_for(*rig.host.rx, sid16));
  // A signal sent ahead of the hello does not select a rung. The peek holds it back, and admission
  // must still see the hello as its first message.
  rig.say(control::WebrtcIce{kSid, {"c", std::nullopt, std::nullopt, std::nullopt}});
  control::SessionHello hello;
  hello.session_id = kSid;
  rig.say(hello);
  rig.drive();
  ASSERT_TRUE(rig.result);
  EXPECT_TRUE(*rig.result);
  ASSERT_EQ(rig.host.admitted_first.size(), 1u);
  EXPECT_EQ(rig.host.admitted_first[0].kind(), control::ControlKind::SessionHello);
  // The mirror is dropped when the run ends, so a probed connection can no longer join it.
  EXPECT_EQ(sessions::session_mirror_for(*rig.host.rx, sid16), nullptr);

  // Admission alone does not finish the session: a retry of it (its files
  // not yet written) is answered again.
  rig.run(kSid, std::string(64, 'c'));
  rig.ctx.poll();
  rig.ctx.restart();
  EXPECT_EQ(rig.heard().size(), 2u);
  // Nobody sends a hello this time, so the run ends when the peek's allowance is used up. Only the
  // answer counted above matters.
  rig.drive();
  ASSERT_TRUE(rig.result);

  // Once its history records it completed, the same exchange is ignored
  // without a reply.
  rig.host.rx->completed->record(sid16);
  rig.run(kSid, std::string(64, 'c'));
  rig.drive();
  ASSERT_TRUE(rig.result);
  EXPECT_TRUE(*rig.result);
  EXPECT_EQ(rig.heard().size(), 2u);
}

// An answering service that notes the kinds of the first two messages it receives and then fails
// with a known text, so a test can see both the order of messages and that the service's error
// becomes the driver's result.
class RefusingAnswering final : public webrtc::WebrtcAnsweringService {
 public:
  asio::awaitable<Result<std::shared_ptr<webrtc::PeerConnection>>> answer(
      ControlTransportHandle transport, std::array<std::uint8_t, 16>,
      std::shared_ptr<webrtc::ChannelRequestHandler>) override {
    // Two reads match what the test sends, one offer and one ICE signal. A third would wait for a
    // message that does not come.
    for (int i = 0; i < 2; ++i) {
      auto receiving = recv_boxed(transport);
      auto m = co_await std::move(receiving);
      if (m) kinds.push_back(std::string(m->kind_name()));
    }
    co_return fail(ErrorKind::Transport, "no signalling server here");
  }
  std::vector<std::string> kinds;
};

TEST(NearbyReceiveDriver, AWebrtcOfferIsAnsweredOnlyWithAServiceAndNotForAReplayedId) {
  enum class Case { NoService, Answered, Replayed };
  for (const Case c : {Case::NoService, Case::Answered, Case::Replayed}) {
    SCOPED_TRACE(static_cast<int>(c));
    Rig rig;
    rig.host.record = Rig::paired();
    auto answering = std::make_shared<RefusingAnswering>();
    if (c != Case::NoService) rig.host.rx->webrtc = answering;
    const auto sid16 = *encoding::from_hex_array<16>(kSid);
    // Puts the id into the cache before the run, as if an earlier hello had used it.
    if (c == Case::Replayed) rig.host.rx->hello_replay->remember(sid16);
    rig.run(kSid, std::string(64, 'c'));
    rig.ctx.poll();
    rig.ctx.restart();
    // The probe's candidate is offered only where an offer would be answered.
    ASSERT_FALSE(rig.heard().empty());
    EXPECT_EQ(rig.heard()[0].find(R"({"kind":"server-p2p","addr":"10.1.2.3:40001"})") != std::string::npos,
              c != Case::NoService)
        << rig.heard()[0];
    rig.say(control::WebrtcIce{kSid, {"c", std::nullopt, std::nullopt, std::nullopt}});
    rig.say(control::WebrtcOffer{kSid, "v=0"});
    if (c == Case::NoService) {
      // Refused at once with a path switch; the peek waits on for another rung.
      rig.drive(10ms, 100);
      EXPECT_FALSE(rig.result);
      std::string line;
      for (const auto& l : rig.heard())
        if (l.find("\"path-switch\"") != std::string::npos) line = l;
      EXPECT_NE(line.find("\"path\":\"server-p2p\""), std::string::npos) << line;
      EXPECT_NE(line.find("\"reason\":\"peer-declined\""), std::string::npos) << line;
      // With no other rung offered, the allowance runs out and the run ends in an error.
      rig.drive();
    }
    ASSERT_TRUE(rig.result && !*rig.result);
    switch (c) {
      case Case::NoService:
        break;
      case Case::Answered:
        EXPECT_EQ(rig.result->error().message(), "no signalling server here");
        // The offer first, then what the peek buffered.
        EXPECT_EQ(answering->kinds, (std::vector<std::string>{"webrtc-offer", "webrtc-ice"}));
        EXPECT_FALSE(rig.host.rx->hello_replay->seen_recently(sid16));  // forgotten once the answer ended
        break;
      case Case::Replayed:
        EXPECT_EQ(rig.result->error().message(),
                  "session_id already seen — refusing the server-p2p rung (C.1 replay cache)");
        // The refusal comes before the service is called, so it has read nothing.
        EXPECT_TRUE(answering->kinds.empty());
        break;
    }
    EXPECT_EQ(sessions::session_mirror_for(*rig.host.rx, sid16), nullptr);
  }
}

TEST(NearbyReceiveDriver, AFailedSessionIsServedAgainOnAResend) {
  Rig rig;
  rig.host.record = Rig::paired();
  // The hello reaches admission, and it is admission that fails.
  rig.host.admit_result = fail(ErrorKind::Protocol, "refused");
  rig.run(kSid, std::string(64, 'c'));
  rig.ctx.poll();
  control::SessionHello hello;
  hello.session_id = kSid;
  rig.say(hello);
  rig.drive();
  ASSERT_TRUE(rig.result && !*rig.result);
  rig.run(kSid, std::string(64, 'c'));
  rig.ctx.poll();
  rig.ctx.restart();
  // One candidates line from each run: a failed session does not enter the completed cache, so the
  // same id is answered again.
  EXPECT_EQ(rig.heard().size(), 2u);
}

TEST(NearbyReceiveDriver, ANewExchangeDuringThePeekRestartsWithItsId) {
  Rig rig;
  rig.host.record = Rig::paired();
  rig.run(kSid, std::string(64, 'c'));
  rig.ctx.poll();
  rig.ctx.restart();
  // The restart happens inside say(), which polls the context, so the capture needs to span just
  // that call.
  testing::internal::CaptureStderr();
  rig.say(control::Candidates{kSid2, {}});
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[pellun/ble] rung-peek: new candidate exchange (session bbbbbbbbbbbb) supersedes parked session "
                     "aaaaaaaaaaaa — restarting receive"),
            std::string::npos);
  auto lines = rig.heard();
  ASSERT_EQ(lines.size(), 2u);
  // The second reply carries the new id, though run() was started with the first.
  EXPECT_NE(lines[1].find(kSid2), std::string::npos);
  // The first attempt's row is gone; the second one's is armed.
  EXPECT_EQ(rig.keys->keys.count(kSid2), 1u);
  // Closing both directions ends the restarted peek with an error.
  rig.sender->close_incoming();
  rig.receiver_end->close_incoming();
  rig.drive();
  ASSERT_TRUE(rig.result && !*rig.result);
}

TEST(NearbyReceiveDriver, NoRungWithinTheAllowanceExpiresAtTwentySeconds) {
  Rig rig;
  rig.host.record = Rig::paired();
  // Taken before the run starts, so the whole wait is measured. The upper bounds of 21 seconds
  // here and 121 in the next test leave room for the clock moving in steps.
  const auto t0 = rig.clock->monotonic_ms();
  rig.run(kSid, std::string(64, 'c'));
  rig.drive();
  ASSERT_TRUE(rig.result && !*rig.result);
  EXPECT_EQ(rig.result->error(), PnError::transport("rung-peek: no rung selected within 20s"));
  EXPECT_GE(rig.clock->monotonic_ms() - t0, 20'000);
  EXPECT_LT(rig.clock->monotonic_ms() - t0, 21'000);
}

TEST(NearbyReceiveDriver, APathHoldThenSilenceEndsAtTheNegotiationClockNotTheAllowance) {
  Rig rig;
  rig.host.record = Rig::paired();
  auto listener = std::make_shared<test::RecordingReceiveListener>();
  const auto t0 = rig.clock->monotonic_ms();
  rig.run(kSid, std::string(64, 'c'));
  rig.ctx.poll();
  rig.ctx.restart();
  // The hold lifts the 20-second allowance, but the negotiation clock goes on counting from the
  // start. Silence after it therefore ends at 120 seconds, with an error kind of its own.
  rig.say(control::PathHold{kSid});
  rig.drive(500ms);
  ASSERT_TRUE(rig.result && !*rig.result);
  EXPECT_EQ(rig.result->error().kind(), ErrorKind::PathDecisionTimedOut);
  EXPECT_GE(rig.clock->monotonic_ms() - t0, 120'000);
  EXPECT_LT(rig.clock->monotonic_ms() - t0, 121'000);
}

TEST(RungPeek, ZeroBudgetExpiresAtOnceAndSignalsAreBufferedUpToSixtyFour) {
  asio::io_context ctx;
  auto clock = std::make_shared<ManualClock>();
  auto [rx, tx] = make_control_pipe(ctx.get_executor());
  control::SessionHello hello;
  hello.session_id = kSid;
  asio::co_spawn(ctx, [](std::shared_ptr<test::ControlPipeEnd> s, control::SessionHello h) -> asio::awaitable<void> {
    std::vector<ControlMessage> script;
    // Two more than the buffer takes. The first 64 are kept, numbers 0 to 63, and the late ones
    // are dropped instead of pushing out the oldest.
    for (int i = 0; i < 66; ++i)
      script.emplace_back(control::WebrtcIce{kSid, {std::to_string(i), std::nullopt, std::nullopt, std::nullopt}});
    script.emplace_back(control::PathSwitch{kSid2, "lan-direct", "blocked", 1, {}, std::nullopt});  // another session
    // Neither the other session's path switch nor this session's pause ends the peek; the hello
    // after them does.
    script.emplace_back(control::Pause{kSid});
    script.emplace_back(std::move(h));
    for (const auto& m : script) (void)co_await s->send(m);
  }(tx, hello), asio::detached);
  // Puts the whole script into the pipe before any peek starts.
  ctx.poll();
  ctx.restart();

  std::optional<peek::RungPeek> out;
  auto run = [&](std::chrono::milliseconds budget) {
    out.reset();
    asio::co_spawn(ctx, peek::peek_rung(*clock, budget, kSid, rx), [&](std::exception_ptr e, peek::RungPeek p) {
      if (e) std::rethrow_exception(e);
      out = std::move(p);
    });
    test::drive_until(ctx, *clock, [&] { return out.has_value(); });
  };
  // Expires although messages are already waiting, and takes none of them: the next run still
  // finds signal 0 at the front of its buffer.
  run(0ms);
  ASSERT_TRUE(out && std::holds_alternative<peek::Expired>(*out));
  EXPECT_EQ(std::get<peek::Expired>(*out).error.message(), "rung-peek: no rung selected within 0s");
  run(1500ms);
  ASSERT_TRUE(out && std::holds_alternative<peek::Rung>(*out));
  const auto& rung = std::get<peek::Rung>(*out);
  EXPECT_EQ(rung.marker.kind(), control::ControlKind::SessionHello);
  ASSERT_EQ(rung.buffered.size(), 64u);
  EXPECT_EQ(rung.buffered.front().get_if<control::WebrtcIce>()->candidate.candidate, "0");
  EXPECT_EQ(rung.buffered.back().get_if<control::WebrtcIce>()->candidate.candidate, "63");
  // Whole seconds are written without a decimal, as in 0s and 20s above, and 1500 ms becomes 1.5s.
  EXPECT_EQ(peek::expired_text(1500ms), "rung-peek: no rung selected within 1.5s");
}

TEST(GroupHold, HoldTwiceReleasesTheFirstAndTakeOfNothingDoesNothing) {
  // Counts its releases in the test's own variable, so the count can still be read after the group
  // itself is gone.
  struct Group final : group_hold::HeldGroup {
    explicit Group(int* n) : released(n) {}
    void release() override { ++*released; }
    int* released;
  };
  int first = 0, second = 0;
  group_hold::take("none");
  group_hold::hold("k", std::make_shared<Group>(&first));
  // Taking over a key releases the group that held it, so first is at 1 while second is still
  // held.
  group_hold::hold("k", std::make_shared<Group>(&second));
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
  group_hold::take("k");
  EXPECT_EQ(second, 1);
  // The earlier take removed the entry, so a repeat finds nothing and the count stays at 1.
  group_hold::take("k");
  EXPECT_EQ(second, 1);
}

// A settled receive lets its group go after the grace, not at once (the
// sender still reads its last answer over it), and only the group it saw:
// one that took the key's place meanwhile, or an ended session's, stays.
TEST(GroupHold, TheTimedReleaseTakesOnlyTheGroupItSawOnceTheGraceHasPassed) {
  struct Group final : group_hold::HeldGroup {
    explicit Group(int* n) : released(n) {}
    void release() override { ++*released; }
    int* released;
  };
  // What happens to the key while the timed release is waiting: nothing, another group takes it
  // over, or the group is taken away.
  enum class Meanwhile { Nothing, Replaced, Taken };
  for (auto meanwhile : {Meanwhile::Nothing, Meanwhile::Replaced, Meanwhile::Taken}) {
    SCOPED_TRACE(static_cast<int>(meanwhile));
    asio::io_context ctx;
    auto clock = std::make_shared<ManualClock>();
    int watched = 0, later = 0;
    group_hold::hold("timed", std::make_shared<Group>(&watched));
    bool ended = false;
    asio::co_spawn(ctx, group_hold::release_after("timed", clock, 10s), [&](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
      ended = true;
    });
    // Nine steps of one second stop just short of the 10-second grace.
    test::drive_until(ctx, *clock, [] { return false; }, 1s, 9);
    EXPECT_EQ(watched, 0) << "released before the grace";
    EXPECT_FALSE(ended);
    if (meanwhile == Meanwhile::Replaced) group_hold::hold("timed", std::make_shared<Group>(&later));
    if (meanwhile == Meanwhile::Taken) group_hold::take("timed");
    test::drive_until(ctx, *clock, [&] { return ended; }, 1s, 5);
    ASSERT_TRUE(ended);
    // Each case gives exactly one release, by a different route: the timer, the hold that replaced
    // the group, or the take. In the last two the timer must then leave the key alone.
    EXPECT_EQ(watched, 1);
    EXPECT_EQ(later, 0);
    // This also empties the key, so the next pass of the loop starts with nothing held.
    group_hold::take("timed");  // the later group was still held
    EXPECT_EQ(later, meanwhile == Meanwhile::Replaced ? 1 : 0);
    EXPECT_EQ(watched, 1) << "released twice";
  }
  // Nothing held: the wait ends at once without a timer.
  asio::io_context ctx;
  bool ended = false;
  asio::co_spawn(ctx, group_hold::release_after("none", std::make_shared<ManualClock>(), 10s),
                 [&](std::exception_ptr) { ended = true; });
  // The clock is not moved, so a single poll can finish the call only if it does not wait out the
  // 10 seconds.
  ctx.poll();
  EXPECT_TRUE(ended);
}

// A device with a radio sends its record ahead of its candidates; the
// sender's record is served in the elected role over a wire that hands the
// formation only its own lines, so a hello that overtakes the formation is
// still the session's. Formed or refused, the session goes on over the
// control.
TEST(NearbyReceiveDriver, ARecordGoesAheadOfTheCandidatesAndTheSendersIsServedWithoutLosingTheHello) {
  // When formed is true, the formation waits for the joiner's line and then succeeds. When false,
  // it fails at once, and the session has to go on regardless.
  for (const bool formed : {true, false}) {
    SCOPED_TRACE(formed);
    Rig rig;
    rig.host.record = Rig::paired();
    control::PeerWifiCapsAdv mine;
    mine.can_host_ap = mine.can_join_ap = true;
    mine.awdl_token = std::string(32, 'f');
    rig.host.local_caps = mine;
    rig.host.await_reply = formed;
    if (!formed) rig.host.wifi_result = fail(PnError::transport("no consent to form a direct Wi-Fi link with device cccccccc"));
    rig.run(kSid, std::string(64, 'c'));
    rig.ctx.poll();
    rig.ctx.restart();
    auto lines = rig.heard();
    ASSERT_EQ(lines.size(), 2u);
    // rfind at position 0 tests for a prefix, so fields that follow in the line do not matter.
    EXPECT_EQ(lines[0].rfind(R"({"type":"peer-wifi-caps","canHostAp":true,"canJoinAp":true)", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind(R"({"type":"candidates")", 0), 0u) << lines[1];

    control::PeerWifiCapsAdv theirs;
    // The sender can join but not host, so this side, which can do both, takes the hosting role
    // and the peer joins.
    theirs.can_join_ap = true;
    rig.say(theirs);
    ASSERT_EQ(rig.host.wifi_asked.size(), 1u);
    const auto& asked = rig.host.wifi_asked[0];
    // The driver names the peer by the SHA-256 of the key in its pairing record, not by the id
    // that run() was given, which is 64 letters c.
    EXPECT_EQ(asked.peer, encoding::to_hex(crypto::sha256(Rig::paired().peer_key)));
    EXPECT_EQ(asked.session, kSid);
    EXPECT_TRUE(asked.peer_joins);
    // The token handed on is this device's own; the sender's record carries none.
    EXPECT_EQ(asked.token, mine.awdl_token);
    EXPECT_FALSE(rig.result);

    control::SessionHello hello;
    hello.session_id = kSid;
    // Sent while the formation is still reading, so the hello arrives before the line that the
    // formation waits for.
    rig.say(hello);
    if (formed) {
      // The hello was not given to the formation. It takes the candidates line below and leaves
      // the hello for admission.
      EXPECT_TRUE(rig.host.formation_read.empty());
      rig.say(control::Candidates{kSid, {control::Candidate{"lan-host", "10.99.0.2:53318"}}});
      EXPECT_EQ(rig.host.formation_read, std::vector<std::string>{"candidates"});
    }
    rig.drive();
    ASSERT_TRUE(rig.result);
    // Holds for the refused formation too: its error does not become the session's result.
    EXPECT_TRUE(*rig.result) << rig.result->error().display();
    ASSERT_EQ(rig.host.admitted_first.size(), 1u);
    EXPECT_EQ(rig.host.admitted_first[0].kind(), control::ControlKind::SessionHello);
    // Still just the record and the candidates: neither outcome of the formation makes the driver
    // send another line.
    EXPECT_EQ(rig.heard().size(), 2u);
  }
}

}  // namespace
}  // namespace pn::nearby::recv

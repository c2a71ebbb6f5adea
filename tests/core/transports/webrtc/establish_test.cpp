// Establishment, the ICE gate and the remote-signal task over a fake stack
// and an in-memory control link, in virtual time.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/services/sessions/receiver/loop_driver.hpp"
#include "core/transports/webrtc/fake_stack.hpp"
#include "support/control_pipe.hpp"
#include "support/log_capture.hpp"
#include "transports/webrtc/peer.hpp"
#include "transports/webrtc/reflexive.hpp"

namespace pn::transports::webrtc {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using namespace std::chrono_literals;

// The same id as kSidText below, which is its lower-case hex form. Signals are matched by that
// text, so the two have to change together.
constexpr std::array<std::uint8_t, 16> kEstablishSid{0xab, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
constexpr std::string_view kSidText = "ab0102030405060708090a0b0c0d0e0f";

// Sets a variable for the length of a scope, or unsets it when given a null value, and puts the
// earlier state back afterwards. Guards on one variable nest, because locals are destroyed in
// reverse order. The name is kept as a pointer and must outlive the guard.
class EnvVar {
 public:
  EnvVar(const char* k, const char* v) : k_(k) {
    // Copied before the change, since setenv may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv(k)) old_ = old;
    v ? ::setenv(k, v, 1) : ::unsetenv(k);
  }
  ~EnvVar() { old_ ? ::setenv(k_, old_->c_str(), 1) : ::unsetenv(k_); }

 private:
  const char* k_;
  std::optional<std::string> old_;
};

struct Establish : ::testing::Test {
  asio::io_context ctx;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<test::FakeStack> stack = std::make_shared<test::FakeStack>();
  std::shared_ptr<test::ControlPipeEnd> ours, theirs;
  WebRtcEnv env;
  // These keep the settings of the machine running the tests out of the results. A test that wants
  // other values declares its own guards, which are undone before these.
  EnvVar no_stun{"PN_WEBRTC_STUN", ""};
  EnvVar no_turn{"PN_WEBRTC_TURN", nullptr};
  EnvVar no_relay{"PN_FORCE_RELAY", nullptr};

  Establish() {
    std::tie(ours, theirs) = test::make_control_pipe(ctx.get_executor());
    env.stack = ready_stack(stack);
    env.clock = clock;
    env.interfaces = [] {
      return std::vector<LocalInterface>{{"lo", ip::make_address("127.0.0.1")},
                                         {"eth0", ip::make_address("192.168.7.2")},
                                         {"docker0", ip::make_address("172.17.0.1")},
                                         {"eth0", ip::make_address("fe80::1")}};
    };
    env.deny_set = [] { return std::set<ip::address>{}; };
  }
  void drive(const std::function<bool()>& done, int steps = 2000) { test::drive_until(ctx, *clock, done, 50ms, steps); }
  // Three steps, enough for queued messages to be handled while virtual time hardly moves.
  void settle() { drive([] { return false; }, 3); }
  // The first peer connection the stack built. It exists once start() has returned, unless
  // establishing failed before building one; at() then throws.
  test::FakePeer& peer() { return *stack->peers.at(0); }
  void from_peer(ControlMessage m) { asio::co_spawn(ctx, send_boxed(theirs, std::move(m)), asio::detached); }
  // What the peer got from us, decoded.
  std::vector<ControlMessage> to_peer() {
    std::vector<ControlMessage> out;
    for (const auto& l : ours->sent_lines()) out.push_back(*ControlMessage::decode_line(l));
    return out;
  }
  // A candidate message for our session by default; another id makes one that belongs to a
  // different session.
  control::WebrtcIce ice(std::string line, std::string sid = std::string(kSidText)) {
    return control::WebrtcIce{std::move(sid), control::IceCandidate{std::move(line), std::nullopt, 0, std::nullopt}};
  }
  // Begins establishing and runs a few steps, so that on return the peer connection and its
  // handlers are normally in place for the test to call. The result stays empty while establishing
  // goes on.
  std::shared_ptr<std::optional<Result<Established>>> start(WebRtcRole role) {
    auto out = std::make_shared<std::optional<Result<Established>>>();
    asio::co_spawn(ctx,
                   [=, this]() -> asio::awaitable<void> { *out = co_await establish_webrtc(role, kEstablishSid, ours, env); },
                   asio::detached);
    settle();
    return out;
  }
};

TEST_F(Establish, AnAnswerersOfferThatNeverComesFailsAt20s) {
  test::LogCapture logs;
  auto out = start(WebRtcRole::Answerer);
  drive([&] { return out->has_value(); });
  ASSERT_TRUE(out->has_value());
  ASSERT_FALSE(**out);
  EXPECT_EQ((*out)->error().message(),
            "no data path (webrtc): transport error: webrtc: negotiation did not complete before timeout");
  EXPECT_GE(clock->monotonic_ms(), 20'000);
  // The upper bound leaves four steps of 50 ms, so a second wait added after the first would show.
  EXPECT_LT(clock->monotonic_ms(), 20'200);
  auto warned = logs.with_message("post_accept: webrtc negotiation timed out");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("timeout_ms"), "20000");
  EXPECT_EQ(logs.with_message("post_accept: webrtc establish failed → data-plane torn down (control preserved)").size(), 1u);
  settle();
  // A failed attempt closes its peer connection, and does so once.
  EXPECT_EQ(peer().closes, 1);
  // The control link is still ours to use.
  auto got = std::make_shared<std::optional<Result<ControlMessage>>>();
  asio::co_spawn(ctx, [got, t = ours]() -> asio::awaitable<void> { *got = co_await recv_boxed(t); }, asio::detached);
  from_peer(control::WebrtcAnswer{"ffffffffffffffffffffffffffffffff", "v=0"});
  drive([&] { return got->has_value(); }, 10);
  ASSERT_TRUE(got->has_value());
  ASSERT_TRUE(**got) << (*got)->error().message();
}

// Establishing again during a transfer fails in words of its own, with the
// establishment's own failure inside.
TEST_F(Establish, ARenegotiationThatGetsNoAnswerSaysSo) {
  auto out = std::make_shared<std::optional<Result<std::shared_ptr<DataEndpoint>>>>();
  // No answer is sent, so the inner establishment runs into its negotiation timeout. Its full
  // message is kept behind the "webrtc renegotiate" prefix.
  asio::co_spawn(
      ctx, [=, this]() -> asio::awaitable<void> { *out = co_await renegotiate_webrtc_rung(ours, kEstablishSid, 60s, env); },
      asio::detached);
  drive([&] { return out->has_value(); });
  ASSERT_TRUE(out->has_value());
  ASSERT_FALSE(**out);
  EXPECT_EQ((*out)->error().kind(), ErrorKind::Transport);
  EXPECT_EQ((*out)->error().message(),
            "webrtc renegotiate: transport error: no data path (webrtc): transport error: webrtc: negotiation did not "
            "complete before timeout");
  // The offer went out: the peer was asked.
  auto sent = to_peer();
  ASSERT_FALSE(sent.empty());
  EXPECT_TRUE(sent[0].get_if<control::WebrtcOffer>());
}

TEST_F(Establish, OverBluetoothEachWaitIs90s) {
  // Replaces the pipe before anything uses it, with both ends marked as Bluetooth.
  std::tie(ours, theirs) = test::make_control_pipe(ctx.get_executor(), {.ble = true}, {.ble = true});
  auto out = start(WebRtcRole::Offerer);
  // The answer is already there, so negotiation finishes at once and the 90 s measured below
  // belong to the wait for the data channel alone.
  from_peer(control::WebrtcAnswer{std::string(kSidText), "v=0 their answer"});
  // 5000 steps are 250 s, where the default 100 s would leave little room beyond one 90 s wait.
  drive([&] { return out->has_value(); }, 5000);
  ASSERT_TRUE(out->has_value());
  EXPECT_EQ((*out)->error().message(),
            "no data path (webrtc): transport error: webrtc: data channel did not open before timeout");
  EXPECT_GE(clock->monotonic_ms(), 90'000);
  EXPECT_LT(clock->monotonic_ms(), 90'200);
}

TEST_F(Establish, AnswererAppliesEarlyCandidatesAfterItsAnswerAndDropsThe65th) {
  auto out = start(WebRtcRole::Answerer);
  // Candidates of ours, gathered before anything was sent, and the peer's
  // before its offer.
  peer().handlers.local_candidate(Candidate{"candidate:1 1 UDP 1 192.168.7.2 5000 typ host", {}, 0, {}});
  // The null candidate says that gathering is over. Nothing is sent for it, as the count of three
  // messages below shows.
  peer().handlers.local_candidate(std::nullopt);
  // Belongs to another session, so it must not use up one of the 64 places for early candidates.
  from_peer(ice("candidate:x 1 UDP 1 10.0.0.1 1 typ host", "ffffffffffffffffffffffffffffffff"));
  // Ports 1000 to 1064. The last, with index 64, arrives when 64 are already held and is lost.
  for (int i = 0; i < 65; ++i) from_peer(ice(fmt::format("candidate:{} 1 UDP 1 10.0.0.1 {} typ host", i, 1000 + i)));
  settle();
  EXPECT_TRUE(to_peer().empty());
  // Another session's offer, an answer and an offer that isn't SDP are passed over in turn,
  // without ending the wait; the fourth message is the one that counts.
  from_peer(control::WebrtcOffer{"ffffffffffffffffffffffffffffffff", "v=0 not ours"});
  from_peer(control::WebrtcAnswer{std::string(kSidText), "v=0 answers reach no answerer"});
  from_peer(control::WebrtcOffer{std::string(kSidText), "not sdp"});
  from_peer(control::WebrtcOffer{std::string(kSidText), "v=0 their offer"});
  settle();
  peer().handlers.local_candidate(Candidate{"candidate:2 1 UDP 1 192.168.7.2 5001 typ host", {}, 0, {}});
  settle();
  auto sent = to_peer();
  // Our first candidate was held back until the answer had gone, since the other side can't place
  // it before then. The second came after the answer and is sent directly.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].get_if<control::WebrtcAnswer>()->sdp, "v=0 answer");
  EXPECT_EQ(sent[1].get_if<control::WebrtcIce>()->candidate.candidate, "candidate:1 1 UDP 1 192.168.7.2 5000 typ host");
  EXPECT_EQ(sent[2].get_if<control::WebrtcIce>()->candidate.candidate, "candidate:2 1 UDP 1 192.168.7.2 5001 typ host");
  const auto& log = peer().log;
  // Checked before the indexing below, which would otherwise read past the end of a short log.
  ASSERT_GE(log.size(), 3u + 64u);
  EXPECT_EQ(log[0], "remote-offer v=0 their offer");
  EXPECT_EQ(log[1], "create-answer");
  EXPECT_EQ(log[2], "local-answer v=0 answer");
  // The held candidates follow the remote offer and our local answer, in the order they arrived.
  for (int i = 0; i < 64; ++i) EXPECT_EQ(log[3 + i], fmt::format("add candidate:{} 1 UDP 1 10.0.0.1 {} typ host", i, 1000 + i));
  EXPECT_EQ(log.size(), 3u + 64u);
  // A candidate after the offer goes straight in.
  from_peer(ice("candidate:late 1 UDP 1 10.0.0.1 9 typ host"));
  settle();
  EXPECT_EQ(peer().log.back(), "add candidate:late 1 UDP 1 10.0.0.1 9 typ host");

  // The peer's channel: only "pellun-data" is wired, and its first open
  // completes the establishment.
  auto other = std::make_shared<test::FakeRtcChannel>("chat");
  peer().handlers.data_channel(other);
  // No handlers were set on the channel with the other label, so it can't complete anything.
  EXPECT_EQ(other->handler_sets, 0);
  auto ch = std::make_shared<test::FakeRtcChannel>("pellun-data");
  // No open event will follow for such a channel, so its state has to be checked when it is wired.
  ch->open = true;  // open already when it is handed over
  peer().handlers.data_channel(ch);
  drive([&] { return out->has_value(); }, 10);
  ASSERT_TRUE(out->has_value() && **out) << (*out)->error().message();
  // The filtered addresses, the loopback one moved last: a UDP allocation on
  // a TURN server cannot leave from it.
  EXPECT_EQ(peer().config.local_addresses,
            (std::vector<ip::address>{ip::make_address("192.168.7.2"), ip::make_address("127.0.0.1")}));
}

TEST_F(Establish, OffererSendsItsOfferBeforeAnyCandidate) {
  auto out = start(WebRtcRole::Offerer);
  // Gathering began with the local description: candidates come at once.
  peer().handlers.local_candidate(Candidate{"candidate:1 1 UDP 1 127.0.0.1 5000 typ host", {}, 0, {}});
  settle();
  auto sent = to_peer();
  // Gathering can yield a candidate before the offer has been written, yet the offer must come
  // first for the peer to have a session to attach it to.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].get_if<control::WebrtcOffer>()->sdp, "v=0 offer");
  EXPECT_EQ(sent[0].get_if<control::WebrtcOffer>()->session_id, kSidText);
  EXPECT_TRUE(sent[1].get_if<control::WebrtcIce>());
  // An offerer passes over offers, even for its own session, and goes on waiting for the answer.
  from_peer(control::WebrtcOffer{std::string(kSidText), "v=0 offers reach no offerer"});
  from_peer(control::WebrtcAnswer{std::string(kSidText), "v=0 their answer"});
  settle();
  EXPECT_EQ(peer().log.back(), "remote-answer v=0 their answer");
  peer().channel->fire_open();
  // A second open event must change nothing: the first has already completed the wait.
  peer().channel->fire_open();
  drive([&] { return out->has_value(); }, 10);
  ASSERT_TRUE(out->has_value() && **out);
  EXPECT_EQ((**out)->channel.get(), peer().channel.get());
}

TEST_F(Establish, ForcedRelayDropsPrivateRemoteCandidates) {
  // The guards come before start(), which reads the environment when it builds the configuration.
  EnvVar relay("PN_FORCE_RELAY", "1");
  EnvVar turn("PN_WEBRTC_TURN", "turn:203.0.113.1:3478");
  EnvVar user("PN_WEBRTC_TURN_USER", "u");
  EnvVar pass("PN_WEBRTC_TURN_PASS", "p");
  auto out = start(WebRtcRole::Offerer);
  EXPECT_EQ(peer().config.policy, IcePolicy::Relay);
  from_peer(control::WebrtcAnswer{std::string(kSidText), "v=0 their answer"});
  // The "a=" prefix doesn't get a private address through, as the second line shows. The last line
  // is cut short and has no address to judge, so it goes on to the stack.
  for (auto line : {"candidate:1 1 UDP 1 192.168.1.4 5000 typ host", "a=candidate:2 1 UDP 1 10.1.1.1 5000 typ host",
                    "candidate:3 1 UDP 1 203.0.113.1 49160 typ relay", "a=candidate:4 1 UDP 1 198.51.100.7 1 typ srflx",
                    "candidate:5 1 UDP 1 abc.local 5000 typ host", "candidate:6 1 UDP"})
    from_peer(ice(line));
  settle();
  std::vector<std::string> added;
  for (const auto& l : peer().log)
    if (l.starts_with("add ")) added.push_back(l.substr(4));
  // The mDNS name passes the relay's rule; the address rule drops it.
  EXPECT_EQ(added, (std::vector<std::string>{"candidate:3 1 UDP 1 203.0.113.1 49160 typ relay",
                                             "a=candidate:4 1 UDP 1 198.51.100.7 1 typ srflx", "candidate:6 1 UDP"}));
}

// A peer (a browser whose STUN server sees it untranslated) that names one
// transport address twice made libnice abort the process at nomination:
// only the first candidate on an address reaches the stack.
TEST_F(Establish, ARemoteCandidateOnAnAddressAlreadyGivenIsDropped) {
  auto out = start(WebRtcRole::Offerer);
  from_peer(control::WebrtcAnswer{std::string(kSidText), "v=0 their answer"});
  struct Case {
    const char* line;
    bool added;
  };
  // The key is component, transport, address and port. Foundation, priority and type play no part,
  // so a srflx or prflx line repeating the first address is dropped. Transport is compared without
  // regard to case: "UDP" repeats "udp".
  const Case cases[] = {
      {"candidate:1 1 udp 2122260223 10.86.2.1 50726 typ host", true},
      {"candidate:9 1 udp 2122259223 10.86.2.1 50726 typ srflx raddr 10.86.2.1 rport 50726", false},
      {"a=candidate:8 1 UDP 1 10.86.2.1 50726 typ prflx", false},
      {"candidate:2 1 udp 1 10.86.2.1 50727 typ host", true},          // another port
      {"candidate:3 2 udp 1 10.86.2.1 50726 typ host", true},          // another component
      {"candidate:4 1 tcp 1 10.86.2.1 50726 typ host tcptype passive", true},  // another transport
      {"candidate:5 1 udp 1 2001:db8::1 4000 typ host", true},
      {"candidate:6 1 udp 1 2001:0db8:0:0::1 4000 typ srflx", false},  // the same address written longer
      {"candidate:7 1 udp 1 5f1e2d3c-aaaa.local 50726 typ host", false},
  };
  for (const auto& c : cases) from_peer(ice(c.line));
  settle();
  std::vector<std::string> added;
  for (const auto& l : peer().log)
    if (l.starts_with("add ")) added.push_back(l.substr(4));
  // Built from the table in order, so the check covers the order of the candidates as well as
  // which ones pass.
  std::vector<std::string> want;
  for (const auto& c : cases)
    if (c.added) want.push_back(c.line);
  EXPECT_EQ(added, want);
}

TEST_F(Establish, ForcedRelayWithoutTurnBuildsNoPeerConnection) {
  EnvVar relay("PN_FORCE_RELAY", "yes");
  auto out = start(WebRtcRole::Offerer);
  // The result is there after the few steps of start(), so this failure waits for no timeout.
  ASSERT_TRUE(out->has_value());
  EXPECT_EQ((*out)->error().message(),
            "no data path (webrtc): transport error: PN_FORCE_RELAY set but no usable TURN server configured "
            "(relay-only ICE has no relay to use)");
  EXPECT_TRUE(stack->peers.empty());
}

TEST_F(Establish, AHangingCloseIsAbandonedAfter5s) {
  test::LogCapture logs;
  auto p = std::make_shared<test::FakePeer>();
  // The fake's close doesn't finish, so only the deadline can end the call.
  p->close_hangs = true;
  bool done = false;
  asio::co_spawn(ctx,
                 [&]() -> asio::awaitable<void> {
                   co_await close_with_deadline(p, clock);
                   done = true;
                 },
                 asio::detached);
  // The coroutine refers to locals of this test, so it has to finish before the test returns.
  drive([&] { return done; });
  EXPECT_TRUE(done);
  EXPECT_GE(clock->monotonic_ms(), 5000);
  auto warned = logs.with_message("post_accept: pc close timed out — peer connection abandoned (control untouched)");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("timeout_ms"), "5000");
}

// The probe gathers as a peer connection of this device would, and builds
// none: a device that never opens a session starts no stack for it.
struct Gathers {
  struct One final : RtcGathering {
    explicit One(std::shared_ptr<int> stops) : stops_(std::move(stops)) {}
    // The counter is shared, so it can still be read after the gathering object has been
    // destroyed.
    void stop() override { ++*stops_; }
    std::shared_ptr<int> stops_;
  };
  std::vector<PeerConfig> configs;
  std::vector<OnGathered> sinks;
  std::shared_ptr<int> stops = std::make_shared<int>(0);
  static asio::awaitable<Result<std::unique_ptr<RtcGathering>>> now(std::unique_ptr<RtcGathering> g) {
    co_return std::move(g);
  }
  GatherStarter starter() {
    // A plain lambda, not a coroutine: the configuration and sink are recorded at the call itself,
    // and only the returned awaitable is lazy. It holds a pointer to this object, which must
    // outlive the probes.
    return [this](PeerConfig c, OnGathered on) {
      configs.push_back(std::move(c));
      sinks.push_back(std::move(on));
      return now(std::make_unique<One>(stops));
    };
  }
};

TEST_F(Establish, TheReflexiveProbeRemembersItsAnswerPerLanAddress) {
  Gathers gathers;
  env.gather = gathers.starter();
  ReflexiveCache cache;
  std::optional<ip::address_v4> lan = ip::make_address_v4("192.168.7.2");
  // Reads the variable at the time of the call, so assigning to lan later puts the device on
  // another network.
  LanIpv4 lan_of = [&] { return lan; };
  using Answer = std::optional<std::pair<std::string, std::string>>;
  auto probe = [&] {
    auto out = std::make_shared<std::optional<Answer>>();
    // The operation refers to the cache, env and lan_of in place, so these must live until it
    // finishes.
    asio::co_spawn(ctx, [&, out]() -> asio::awaitable<void> { *out = co_await probe_reflexive(cache, env, lan_of); },
                   asio::detached);
    settle();
    return out;
  };
  auto first = probe();
  ASSERT_EQ(gathers.configs.size(), 1u);
  // A session's configuration: the filtered addresses, no servers, all candidates.
  EXPECT_EQ(gathers.configs[0].policy, IcePolicy::All);
  EXPECT_EQ(gathers.configs[0].local_addresses,
            (std::vector<ip::address>{ip::make_address("192.168.7.2"), ip::make_address("127.0.0.1")}));
  // The first candidate decides the answer; the relay one on the next line comes too late to
  // change it.
  gathers.sinks[0]("candidate:1 1 UDP 2122260223 192.168.7.2 50123 typ host");
  gathers.sinks[0]("candidate:2 1 UDP 1 203.0.113.1 49160 typ relay");
  drive([&] { return first->has_value(); }, 10);
  ASSERT_TRUE(first->has_value() && **first);
  EXPECT_EQ(***first, (std::pair<std::string, std::string>{"server-p2p", "192.168.7.2:50123"}));
  // The agent is stopped as soon as the answer is known.
  EXPECT_EQ(*gathers.stops, 1);
  EXPECT_TRUE(stack->peers.empty());

  // The same network again: nothing is gathered.
  auto second = probe();
  // Ready within the few steps of probe(), as it comes from the cache.
  ASSERT_TRUE(second->has_value() && **second);
  EXPECT_EQ((***second).second, "192.168.7.2:50123");
  EXPECT_EQ(gathers.configs.size(), 1u);

  // Another network whose agent gathers nothing: none after 5 s, the entry kept.
  lan = ip::make_address_v4("10.1.2.3");
  auto third = probe();
  drive([&] { return third->has_value(); });
  ASSERT_TRUE(third->has_value());
  // The operation finished, but with no address: the outer optional is filled and the inner one
  // empty.
  EXPECT_FALSE(**third);
  EXPECT_GE(clock->monotonic_ms(), 5000);
  EXPECT_EQ(gathers.configs.size(), 2u);
  EXPECT_EQ(*gathers.stops, 2);
  // A probe that fails leaves the earlier entry alone, so going back to the first network would
  // still find its answer.
  EXPECT_EQ(cache.slot.lock()->value().address, "192.168.7.2:50123");

  // No LAN address at all is a key of its own.
  lan.reset();
  auto fourth = probe();
  ASSERT_EQ(gathers.configs.size(), 3u);
  gathers.sinks[2]("candidate:1 1 UDP 1 127.0.0.1 40000 typ host");
  drive([&] { return fourth->has_value(); }, 10);
  EXPECT_EQ((***fourth).second, "127.0.0.1:40000");
  // The slot holds one entry, and the answer found without a LAN address has replaced the one for
  // 192.168.7.2.
  EXPECT_EQ(cache.slot.lock()->value().lan_ipv4, std::nullopt);
  // A missing address matches the stored missing address, so the fifth probe starts no gathering.
  auto fifth = probe();
  EXPECT_EQ(gathers.configs.size(), 3u);
  EXPECT_TRUE(fifth->has_value() && **fifth);

  // A forced relay without a TURN server has nothing to gather with.
  EnvVar relay{"PN_FORCE_RELAY", "1"};
  // A LAN address not used before, so the cache can't supply the answer and the probe has to reach
  // the relay check.
  lan = ip::make_address_v4("10.9.9.9");
  auto sixth = probe();
  drive([&] { return sixth->has_value(); }, 10);
  ASSERT_TRUE(sixth->has_value());
  EXPECT_FALSE(**sixth);
  // Still three: the probe gave up before starting an agent.
  EXPECT_EQ(gathers.configs.size(), 3u);
  EXPECT_TRUE(stack->peers.empty());
}

}  // namespace
}  // namespace pn::transports::webrtc

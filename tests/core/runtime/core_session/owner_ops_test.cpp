// The core session as the session owner and as the LAN watchers' host, with
// test receive drivers installed where their services install theirs.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "control_seal/transport.hpp"
#include "services/pair_state/message.hpp"
#include "services/control/lan_watch.hpp"
#include "services/sessions/receiver/lifecycle.hpp"
#include "session/pair_state/pair_state_engine.hpp"
#include "session/receive_drivers/receive_drivers.hpp"
#include "support/fake_wire.hpp"
#include "support/session_fixture.hpp"

namespace pn {
namespace {

using namespace std::chrono_literals;
using test::FakeWire;

constexpr FakeWire::Traits kBle{.ble = true};
constexpr FakeWire::Traits kLan{.lan = true};
const PeerAddr kAddr(asio::ip::make_address("192.168.1.20"), 53317);

// Waits for something another thread does; a bound on a hang, not a timing.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 10'000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

struct Bare final : ControlTransport {
  asio::awaitable<Status> send(const ControlMessage&) override { co_return Status{}; }
  asio::awaitable<Result<ControlMessage>> recv() override { co_return fail(ErrorKind::Transport, "bare"); }
};

// Records what the session sends on it.
struct Sent final : ControlTransport {
  std::vector<ControlMessage> lines;
  asio::awaitable<Status> send(const ControlMessage& m) override {
    lines.push_back(m);
    co_return Status{};
  }
  asio::awaitable<Result<ControlMessage>> recv() override { co_return fail(ErrorKind::Transport, "sent"); }
};

// Both receive drivers, recording what they were handed.
struct Drivers final : SameAccountReceiveDriver, NearbyReceiveDriver {
  std::mutex m;
  std::vector<std::string> calls;  // "<driver> <peer>"
  std::vector<std::string> hello_ids;

  void note(std::string call) {
    std::lock_guard l(m);
    calls.push_back(std::move(call));
  }
  std::vector<std::string> seen() {
    std::lock_guard l(m);
    return calls;
  }

  asio::awaitable<Status> run(SameAccountReceiveInput input) override {
    note("same-account " + input.peer_id);
    {
      std::lock_guard l(m);
      hello_ids.push_back(input.hello.session_id);
    }
    co_return fail(ErrorKind::Protocol, "hello refused");
  }
  asio::awaitable<Status> run(NearbyReceiveInput input) override {
    note("nearby " + input.peer_id);
    co_return Status{};
  }
};

struct Session {
  test::SessionFixture f;
  std::shared_ptr<CoreSession> s = f.open();
  std::shared_ptr<Drivers> drivers = std::make_shared<Drivers>();

  void install() {
    s->receive_drivers().set_same_account(drivers);
    s->receive_drivers().set_nearby(drivers);
  }
  template <class T>
  T run(asio::awaitable<T> step) {
    return s->runtime().block_on(std::move(step));
  }
  void pair(const std::string& peer) {
    PairingRecord r;
    r.pairing_key.fill(9);
    s->pairing->insert_record(peer, r);
  }
  // The lines one heartbeat sent.
  std::size_t beat(const std::string& peer) {
    auto wire = std::make_shared<Sent>();
    run(s->run_pair_state_heartbeat(peer, wire));
    return wire->lines.size();
  }
  // What the session answered a pair-state line with.
  std::vector<ControlMessage> line(std::string payload, std::string conn = "ble-conn-7") {
    auto reply = std::make_shared<Sent>();
    run(s->handle_pair_state_line(PairStateLine{std::move(conn), "peer-p", control::PairStateFrame{std::move(payload)},
                                                reply}));
    return reply->lines;
  }
};

std::string pair_check_payload() {
  const auto m = pair_state::encode_pair_state({pair_state::Kind::PairCheck, {}, std::vector<std::uint8_t>(16, 1)});
  return m.get_if<control::PairStateFrame>()->payload;
}

TEST(SessionOwnerOps, InstalledDriversRunOnceWithTheCallersArguments) {
  Session t;
  t.install();
  auto wire = std::make_shared<Bare>();

  SameAccountReceiveInput hello{wire, "peer-a", {}};
  hello.hello.session_id = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
  EXPECT_EQ(t.run(t.s->run_same_account_receive(std::move(hello))).error(), PnError::protocol("hello refused"));
  EXPECT_TRUE(t.run(t.s->run_nearby_receive(NearbyReceiveInput{wire, "peer-b", {}, std::nullopt})));

  EXPECT_EQ(t.drivers->seen(), (std::vector<std::string>{"same-account peer-a", "nearby peer-b"}));
  EXPECT_EQ(t.drivers->hello_ids, std::vector<std::string>{"0f1e2d3c4b5a69788796a5b4c3d2e1f0"});
  // A pair-state line goes to the session's pair-state engine: a pair-check
  // from a peer with no pairing here is answered with the unknown-peer NACK.
  const auto answer = t.line(pair_check_payload(), "lan-conn-3");
  ASSERT_EQ(answer.size(), 1u);
  ASSERT_TRUE(answer[0].get_if<control::UnknownPeer>());
  EXPECT_EQ(wire.use_count(), 1);  // the drivers let go of what they were handed
}

TEST(SessionOwnerOps, WithoutDriversNothingIsLostAndTheReasonIsClear) {
  Session t;
  // The session installs its own at open.
  t.s->receive_drivers().set_same_account(nullptr);
  t.s->receive_drivers().set_nearby(nullptr);
  auto wire = std::make_shared<Bare>();
  EXPECT_EQ(t.run(t.s->run_same_account_receive(SameAccountReceiveInput{wire, "peer-a", {}})).error(),
            PnError::internal("the same-account receive driver is not built in this program yet"));
  EXPECT_EQ(t.run(t.s->run_nearby_receive(NearbyReceiveInput{wire, "peer-b", {}, std::nullopt})).error(),
            PnError::internal("the nearby receive driver is not built in this program yet"));
  EXPECT_EQ(wire.use_count(), 1);  // the inbound transports were released

  // The prober the watchers get fails plainly while none is installed (the
  // open installs the LAN one; clear it), and a prober handed out before the
  // install uses the installed one.
  t.s->set_candidate_prober(nullptr);
  auto prober = t.s->candidate_prober();
  auto probe = [&] { return t.run(prober->probe_candidates({{"lan-host", "10.0.0.7:53318"}}, {}, {})); };
  EXPECT_EQ(probe().error(), PnError::internal("the candidate probe is not built in this program yet"));
  struct Answering final : control::lan_watch::CandidateProber {
    asio::awaitable<Result<control::lan_watch::ConfirmedLanWire>> probe_candidates(std::vector<control::Candidate>,
                                                                                   control::SessionId16,
                                                                                   crypto::SecretKey32) override {
      co_return control::lan_watch::ConfirmedLanWire{kAddr, std::make_shared<Bare>()};
    }
  };
  t.s->set_candidate_prober(std::make_shared<Answering>());
  auto answered = probe();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->data_addr, kAddr);

  // Holding the prober does not hold the session.
  std::weak_ptr<CoreSession> weak = t.s;
  t.s.reset();
  t.f.session.reset();
  EXPECT_TRUE(weak.expired());
}

// The open builds the receive drivers; until a receiver has started they
// have no identity to answer with and end the session plainly.
TEST(SessionOwnerOps, TheOpensReceiveDriversWaitForAStartedReceiver) {
  Session t;
  ASSERT_TRUE(t.s->receive_drivers().nearby());
  ASSERT_TRUE(t.s->receive_drivers().same_account());
  auto wire = std::make_shared<Bare>();
  const PnError no_receiver = t.s->receive_drivers().running_context().error();
  EXPECT_EQ(t.run(t.s->run_same_account_receive(SameAccountReceiveInput{wire, "peer-a", {}})).error(), no_receiver);
  EXPECT_EQ(t.run(t.s->run_nearby_receive(NearbyReceiveInput{wire, "peer-b", {}, std::nullopt})).error(), no_receiver);
  EXPECT_EQ(wire.use_count(), 1);
}

TEST(SessionOwnerOps, MalformedCarriersAreReportedOnStandardErrorAndNotAnswered) {
  Session t;
  t.install();
  const struct {
    const char* name;
    const char* payload;
  } cases[] = {
      {"not hexadecimal", "a1617g01"},
      {"not a CBOR map", "83617601"},
      {"no 'v'", "a161740a"},
      {"version 2", "a1617602"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(t.line(c.payload, "ble-conn-9").empty());
    const auto err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[pellun/pair-state] dropping malformed pair-state carrier on conn ble-conn-9\n"),
              std::string::npos)
        << err;
  }
  EXPECT_TRUE(t.drivers->seen().empty());
}

TEST(SessionOwnerOps, HeartbeatsToAPeerArePacedByTheInterval) {
  Session t;
  t.pair("peer-a");
  t.pair("peer-b");
  EXPECT_EQ(t.beat("peer-a"), 1u);
  t.f.advance(10s);
  EXPECT_EQ(t.beat("peer-a"), 0u);  // 10 s after the last: returns at once
  EXPECT_EQ(t.beat("peer-b"), 1u);  // another peer has its own record
  t.f.advance(19'999ms);
  EXPECT_EQ(t.beat("peer-a"), 0u);
  t.f.advance(1ms);
  EXPECT_EQ(t.beat("peer-a"), 1u);  // 30 s after the last
}

// What a step does before it runs: it holds what its driver runs on (the
// receive steps the session, the pair-state steps only the pair-state
// engine, which asks the session weakly) and the caller's arguments, and
// dropping it lets go of them without running its driver.
TEST(SessionOwnerOps, DroppedStepsRunNothingAndReleaseTheSession) {
  Session t;
  t.install();
  std::weak_ptr<CoreSession> weak = t.s;
  std::weak_ptr<pair_state::PairStateEngine> engine = t.s->pair_state_engine().shared_from_this();
  auto wire = std::make_shared<Bare>();
  const long base = weak.use_count();
  const long engine_base = engine.use_count();
  {
    auto a = t.s->handle_pair_state_line(PairStateLine{"conn", "peer", control::PairStateFrame{"a1617601"}, wire});
    auto b = t.s->run_pair_state_heartbeat("peer", wire);
    auto c = t.s->run_same_account_receive(SameAccountReceiveInput{wire, "peer", {}});
    auto d = t.s->run_nearby_receive(NearbyReceiveInput{wire, "peer", {}, std::nullopt});
    EXPECT_EQ(weak.use_count(), base + 2);
    EXPECT_EQ(engine.use_count(), engine_base + 2);
    EXPECT_EQ(wire.use_count(), 5);
    t.s.reset();
    t.f.session.reset();
    EXPECT_FALSE(weak.expired());
  }
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(wire.use_count(), 1);
  EXPECT_TRUE(t.drivers->seen().empty());
}

struct RecordingOwner final : SessionOwner {
  std::vector<std::string> heartbeats;
  asio::awaitable<void> handle_pair_state_line(PairStateLine) override { co_return; }
  asio::awaitable<void> run_pair_state_heartbeat(std::string peer_id, ControlTransportHandle) override {
    heartbeats.push_back(std::move(peer_id));
    co_return;
  }
  asio::awaitable<Status> run_same_account_receive(SameAccountReceiveInput) override { co_return Status{}; }
  asio::awaitable<Status> run_nearby_receive(NearbyReceiveInput) override { co_return Status{}; }
};

crypto::SecretKey32 seal_key() {
  std::array<std::uint8_t, 32> k{};
  k.fill(0x5a);
  return crypto::SecretKey32(k);
}

TEST(SessionAsWatchHost, TheSessionsHookSlotServesTheHeartbeat) {
  Session t;
  const std::string peer = "3f6c0a9be27d41c5";
  t.pair(peer);
  auto slot = t.s->unified_hook_slot();
  ASSERT_EQ(slot, t.s->pairing->unified_hook);
  EXPECT_EQ(slot->get(), nullptr);  // nothing until the unified listeners are registered
  t.s->pairing->set_unified_hook(t.s);

  auto [near, far] = test::make_fake_link(t.f.clock, t.s->runtime().executor(), kLan, {});
  auto mirror = MirrorEngine::create(t.f.clock, ControlWireKind::Lan, near);
  auto seal = std::make_shared<control_seal::SealState>(seal_key(), 0, control_seal::new_send_counter());
  auto beat = control::lan_watch::send_heartbeat(slot, mirror, peer, seal);
  t.run(beat());
  // The engine's pair-check went out sealed over the mirror, on the session's counters.
  auto arrived = t.run(far->recv());
  ASSERT_TRUE(arrived) << arrived.error().display();
  EXPECT_TRUE(arrived->is_sealed_carrier());
  EXPECT_EQ(seal->send_counter()->load(), 1u);
  EXPECT_TRUE(t.s->pair_state_service().awaited_nonce(peer));

  // A replacing owner takes the next heartbeat, due or not at the session.
  t.f.advance(30s);
  auto other = std::make_shared<RecordingOwner>();
  t.s->pairing->set_unified_hook(other);
  t.run(beat());
  EXPECT_EQ(other->heartbeats, std::vector<std::string>{peer});
  EXPECT_EQ(seal->send_counter()->load(), 1u);

  // The session as owner again, then gone: its slot yields nothing.
  t.s->pairing->set_unified_hook(t.s);
  EXPECT_EQ(slot->get(), t.s);
  mirror.reset();
  near.reset();
  far.reset();
  std::weak_ptr<CoreSession> weak = t.s;
  t.s.reset();
  t.f.session.reset();
  ASSERT_TRUE(weak.expired());
  EXPECT_EQ(slot->get(), nullptr);
  asio::io_context ctx;
  auto lone = MirrorEngine::create(t.f.clock, ControlWireKind::Lan, std::make_shared<FakeWire>(t.f.clock, ctx.get_executor(), kLan));
  auto gone_beat = control::lan_watch::send_heartbeat(slot, lone, peer, seal);
  bool done = false;
  asio::co_spawn(ctx, gone_beat(), [&done](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    done = true;
  });
  ctx.run();
  EXPECT_TRUE(done);
  EXPECT_EQ(seal->send_counter()->load(), 1u);
}

// A probe that fails first and then answers with a LAN wire.
struct ScriptedProber final : control::lan_watch::CandidateProber {
  explicit ScriptedProber(std::shared_ptr<Clock> c, asio::any_io_executor e) : clock(std::move(c)), ex(std::move(e)) {}
  std::shared_ptr<Clock> clock;
  asio::any_io_executor ex;
  std::mutex m;
  std::vector<std::int64_t> at;
  std::vector<std::vector<control::Candidate>> candidates;

  asio::awaitable<Result<control::lan_watch::ConfirmedLanWire>> probe_candidates(std::vector<control::Candidate> c,
                                                                                 control::SessionId16,
                                                                                 crypto::SecretKey32) override {
    std::size_t n;
    {
      std::lock_guard l(m);
      at.push_back(clock->monotonic_ms());
      candidates.push_back(std::move(c));
      n = at.size();
    }
    if (n == 1) co_return fail(PnError::transport("probe candidate 10.0.0.7:53318: refused"));
    co_return control::lan_watch::ConfirmedLanWire{kAddr, std::make_shared<FakeWire>(clock, ex, kLan)};
  }
  std::vector<std::int64_t> times() {
    std::lock_guard l(m);
    return at;
  }
};

TEST(SessionAsWatchHost, WatcherProbesThroughTheSessionAndItsWakeUpCutsTheWaitShort) {
  Session t;
  // The session's own loops (the quick-share sweep, the device list's
  // reaper) sleep on the same clock: count from there.
  t.f.clock->wait_for_sleepers(2);
  const auto base = t.f.clock->sleepers();
  const auto t0 = t.f.clock->monotonic_ms();
  auto prober = std::make_shared<ScriptedProber>(t.f.clock, t.s->runtime().executor());
  t.s->set_candidate_prober(prober);
  auto mirror = MirrorEngine::create(t.f.clock, ControlWireKind::Ble,
                                     std::make_shared<FakeWire>(t.f.clock, t.s->runtime().executor(), kBle));
  control::lan_watch::WatchSpec spec;
  spec.candidates = {{"lan-host", "10.0.0.7:53318"}};
  ASSERT_TRUE(control::lan_watch::start_lan_watcher(*t.s, mirror, std::move(spec)));

  t.f.clock->wait_for_sleepers(base + 1);
  t.f.advance(2s);  // the first probe, refused: the back-off becomes 4 s
  ASSERT_TRUE(eventually([&] { return prober->times().size() == 1; }));
  t.f.clock->wait_for_sleepers(base + 1);
  t.f.advance(2s);                          // the uncut first 2 s of the wait
  t.f.clock->wait_for_sleepers(base + 1);  // the second part, 2 s more unless woken
  t.s->lan_watch_wakeup()->notify_all();
  ASSERT_TRUE(eventually([&] { return mirror->best_live_kind() == ControlWireKind::Lan; }));
  EXPECT_EQ(prober->times(), (std::vector<std::int64_t>{t0 + 2'000, t0 + 4'000}));
  EXPECT_EQ(prober->candidates.back(), (std::vector<control::Candidate>{{"lan-host", "10.0.0.7:53318"}}));
  EXPECT_EQ(mirror->wire_count(), 2u);

  // The watcher holds the mirror weakly and the session not at all.
  std::weak_ptr<CoreSession> weak = t.s;
  mirror.reset();
  t.s.reset();
  t.f.session.reset();
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace pn

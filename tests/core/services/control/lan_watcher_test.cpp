/*
 * Steps the LAN watcher through manual time and checks when it sends heartbeats, when it dials and
 * when it stops. The watcher watches a MirrorEngine it does not own: while a LAN wire is live it
 * only paces heartbeats, otherwise it dials with a growing delay and offers a successful wire to
 * the engine. The first tests replace its hooks with scripted ones. The later ones build the real
 * hooks over a fake prober and owner, and the last runs the watcher on a threaded runtime, where
 * clock steps must wait until the watcher sleeps.
 */
#include "services/control/engine/lan_watcher.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "control_seal/transport.hpp"
#include "domain/crypto/encoding.hpp"
#include "services/control/lan_watch.hpp"
#include "support/fake_wire.hpp"
#include "support/log_capture.hpp"

namespace pn::control {
namespace {

using namespace std::chrono_literals;
using test::FakeWire;

constexpr FakeWire::Traits kBle{.ble = true};
constexpr FakeWire::Traits kLan{.lan = true};

ControlMessage any_line() { return ControlMessage(Pause{"0f1e2d3c4b5a69788796a5b4c3d2e1f0"}); }

// Takes its arguments by value, so the engine and the message live in the coroutine's frame until
// the send ends, even if the caller's copies are gone.
asio::awaitable<Status> send_line(std::shared_ptr<MirrorEngine> engine, ControlMessage message) {
  co_return co_await engine->send(message);
}

// One thread does everything: handlers run only inside settle(), and time moves only through the
// manual clock, which makes the recorded instants exact. far_ends keeps the other end of each link
// alive, since the tests hold only the near one.
struct LanWatcherRig {
  asio::io_context ctx;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<async_runtime::Notify> wakeup = std::make_shared<async_runtime::Notify>();
  std::vector<std::shared_ptr<FakeWire>> far_ends;

  // A handler may queue further work, so polling repeats until a pass runs nothing. restart() is
  // needed each time because an io_context that ran out of work stays stopped, and poll() would
  // then return 0 at once.
  void settle() {
    for (;;) {
      ctx.restart();
      if (ctx.poll() == 0) return;
    }
  }
  // Moves time on a second at a time, so every wake-up on the way is seen at its instant.
  void run_for(std::chrono::milliseconds d) {
    // Advancing 2.5 s takes steps of 1,000, 1,000 and 500 ms, settling after each. One big jump
    // would let the watcher wake only once, and its later sleeps would be measured from the wrong
    // instant.
    for (auto left = d; left.count() > 0; left -= std::min(left, std::chrono::milliseconds(1000))) {
      clock->advance(std::min(left, std::chrono::milliseconds(1000)));
      settle();
    }
  }
  std::shared_ptr<FakeWire> wire(FakeWire::Traits traits = {}) {
    auto [near, far] = test::make_fake_link(clock, ctx.get_executor(), traits, {});
    far_ends.push_back(far);
    return near;
  }
  // The returned flag turns true only when the watcher returns by itself. The first settle() runs
  // it up to its first wait, which is why tests see a heartbeat at time 0.
  std::shared_ptr<bool> start(std::weak_ptr<MirrorEngine> mirror, LanWatchHooks hooks) {
    auto ended = std::make_shared<bool>(false);
    asio::co_spawn(ctx, run_lan_watcher(clock, std::move(mirror), std::move(hooks), wakeup),
                   [ended](std::exception_ptr e) {
                     // Rethrowing sends the exception out through settle() into the test.
                     // Otherwise a watcher that died would look like one still running.
                     if (e) std::rethrow_exception(e);
                     *ended = true;
                   });
    settle();
    return ended;
  }
  // One send through the engine (which picks its active wire first).
  void send_one(const std::shared_ptr<MirrorEngine>& engine) {
    auto done = std::make_shared<bool>(false);
    asio::co_spawn(ctx, send_line(engine, any_line()), [done](std::exception_ptr, Status) { *done = true; });
    settle();
    EXPECT_TRUE(*done);
  }
  // Kills the wire `w` (the engine's best) by failing a send on it.
  void kill_active(const std::shared_ptr<MirrorEngine>& engine, const std::shared_ptr<FakeWire>& w) {
    // The wire must be the one the engine picks next. If another were active, the send would
    // succeed there and this wire would stay live.
    w->set_send_mode(FakeWire::SendMode::Fail);
    send_one(engine);
  }
};

// Hooks that record when they run; the dial answers from a script.
struct ScriptedHooks {
  // The hooks capture this object's address, so it must stay in place for as long as the rig runs
  // the watcher. Tests may replace answer midway, because it is looked up at each dial.
  LanWatcherRig* rig;
  std::vector<std::int64_t> dials;
  std::vector<std::int64_t> heartbeats;
  int freshness_checks = 0;
  int restored = 0;
  std::function<Result<ControlTransportHandle>()> answer = [] { return fail(PnError::transport("no answer")); };

  LanWatchHooks hooks() {
    LanWatchHooks h;
    h.dial_lan_wire = [this] {
      dials.push_back(rig->clock->monotonic_ms());
      // The script runs when the hook is called, and its result is passed by value into a static
      // coroutine. The frame owns the result and refers to no lambda.
      return answer_now(answer());
    };
    h.check_candidate_freshness = [this] { ++freshness_checks; };
    h.send_heartbeat = [this] {
      heartbeats.push_back(rig->clock->monotonic_ms());
      return nothing();
    };
    h.on_lan_wire_restored = [this] { ++restored; };
    return h;
  }
  static asio::awaitable<Result<ControlTransportHandle>> answer_now(Result<ControlTransportHandle> r) { co_return r; }
  static asio::awaitable<void> nothing() { co_return; }
};

TEST(LanWatcher, FailingProbesBackOffTwoFourEightSixteenThenThirty) {
  LanWatcherRig rig;
  auto engine = MirrorEngine::create(rig.clock, ControlWireKind::Ble, rig.wire(kBle));
  ScriptedHooks script{&rig};
  auto ended = rig.start(engine, script.hooks());
  rig.run_for(150s);
  // The delays are 2, 4, 8 and 16 s, giving 2, 6, 14 and 30 s. The next doubling would be 32 s and
  // is held at 30, so from there the dials are 30 s apart.
  EXPECT_EQ(script.dials, (std::vector<std::int64_t>{2'000, 6'000, 14'000, 30'000, 60'000, 90'000, 120'000, 150'000}));
  // One freshness check for each of the eight dials.
  EXPECT_EQ(script.freshness_checks, 8);
  // Each pass starts with a heartbeat over the live BLE wire.
  EXPECT_EQ(script.heartbeats.front(), 0);
  // One heartbeat at time 0 and one as each of the eight failed dials leads into the next pass.
  EXPECT_EQ(script.heartbeats.size(), 9u);
  EXPECT_FALSE(*ended);
}

TEST(LanWatcher, LiveLanWireOnlyPacesHeartbeatsThenLossProbesAtTheEndOfTheWait) {
  LanWatcherRig rig;
  auto ble = rig.wire(kBle);
  auto lan = rig.wire(kLan);
  auto engine = MirrorEngine::create(rig.clock, ControlWireKind::Ble, ble);
  // Both wires are live, but the LAN one alone decides that no dial is needed.
  engine->add_wire(lan);
  ScriptedHooks script{&rig};
  rig.start(engine, script.hooks());
  rig.run_for(12s);
  EXPECT_TRUE(script.dials.empty());
  EXPECT_EQ(script.heartbeats, (std::vector<std::int64_t>{0, 5'000, 10'000}));

  // The LAN wire dies during the wait that ends at 15 s.
  rig.kill_active(engine, lan);
  EXPECT_EQ(engine->best_live_kind(), ControlWireKind::Ble);
  rig.run_for(62s);
  // The running wait serves as the first delay, so the dial comes at 15 s without another 2 s. The
  // usual steps follow: +4 is 19, +8 is 27, +16 is 43 and +30 is 73, just inside the 74 s reached
  // here.
  EXPECT_EQ(script.dials, (std::vector<std::int64_t>{15'000, 19'000, 27'000, 43'000, 73'000}));
}

TEST(LanWatcher, AcceptedWireResetsTheBackOff) {
  LanWatcherRig rig;
  auto engine = MirrorEngine::create(rig.clock, ControlWireKind::Ble, rig.wire(kBle));
  ScriptedHooks script{&rig};
  std::shared_ptr<FakeWire> restored_wire;
  int calls = 0;
  script.answer = [&]() -> Result<ControlTransportHandle> {
    if (++calls < 3) return fail(PnError::transport("refused"));
    // Kept outside the lambda so the test can later kill the very wire the engine accepted.
    restored_wire = rig.wire(kLan);
    return restored_wire;
  };
  rig.start(engine, script.hooks());
  rig.run_for(14s);  // probes at 2 and 6 fail, the one at 14 succeeds
  EXPECT_EQ(script.dials, (std::vector<std::int64_t>{2'000, 6'000, 14'000}));
  EXPECT_EQ(script.restored, 1);
  EXPECT_EQ(engine->best_live_kind(), ControlWireKind::Lan);

  // LAN up: heartbeat pacing. Then it dies again: the back-off starts over.
  rig.run_for(7s);  // 21 s
  // The waits after the success at 14 s end at 19 and 24 s, so the loss at 21 s is noticed at 24
  // s.
  rig.kill_active(engine, restored_wire);
  script.answer = [] { return fail(PnError::transport("refused")); };
  rig.run_for(20s);
  // From 24 s the steps are +4 and +8 again, giving 28 and 36. A back-off that remembered the two
  // earlier failures would have continued with longer steps.
  EXPECT_EQ(script.dials, (std::vector<std::int64_t>{2'000, 6'000, 14'000, 24'000, 28'000, 36'000}));
  EXPECT_EQ(script.restored, 1);
}

TEST(LanWatcher, FullMirrorRefusingTheWireEndsTheTask) {
  LanWatcherRig rig;
  // Two BLE and two relay wires: a second entry of a kind can only join
  // beside the active one.
  auto engine = MirrorEngine::create(rig.clock, ControlWireKind::Ble, rig.wire(kBle));
  ASSERT_TRUE(engine->replace_or_add_wire(ControlWireKind::Ble, rig.wire(kBle)));
  ASSERT_TRUE(engine->replace_or_add_wire(ControlWireKind::ServerSignal, rig.wire()));
  // The relay wire must become the active one first. Without this send the second relay wire below
  // would not be added beside the first, and the mirror would not reach its four wires.
  rig.send_one(engine);  // the pick moves to the relay wire
  ASSERT_EQ(engine->active_kind(), ControlWireKind::ServerSignal);
  ASSERT_TRUE(engine->replace_or_add_wire(ControlWireKind::ServerSignal, rig.wire()));
  ASSERT_EQ(engine->wire_count(), 4u);
  ScriptedHooks script{&rig};
  // Held weakly so that the test does not keep the wire alive itself. The far end stays in the
  // rig, but that must not hold the near one.
  std::weak_ptr<FakeWire> offered;
  script.answer = [&]() -> Result<ControlTransportHandle> {
    auto w = rig.wire(kLan);
    offered = w;
    return w;
  };
  auto ended = rig.start(engine, script.hooks());
  rig.run_for(3s);
  // The dial at 2 s succeeds, but the engine has no room for the wire. The watcher then ends
  // instead of dialling again, and the restored hook is not run.
  EXPECT_TRUE(*ended);
  EXPECT_EQ(script.dials.size(), 1u);
  EXPECT_EQ(script.restored, 0);
  EXPECT_TRUE(offered.expired());  // the refused wire was released
}

TEST(LanWatcher, DroppedMirrorEndsTheTaskAtItsNextCheck) {
  LanWatcherRig rig;
  auto engine = MirrorEngine::create(rig.clock, ControlWireKind::Lan, rig.wire(kLan));
  ScriptedHooks script{&rig};
  auto ended = rig.start(engine, script.hooks());
  rig.run_for(1s);
  // The watcher holds the mirror only weakly, so this really destroys it. Nothing wakes the
  // watcher, which finds out by the end of its 5 s wait at the latest.
  engine.reset();
  EXPECT_FALSE(*ended);
  rig.run_for(4s);
  EXPECT_TRUE(*ended);
  EXPECT_TRUE(script.dials.empty());
}

TEST(LanWatcher, WakeUpCutsOnlyTheSecondPartOfTheWait) {
  LanWatcherRig rig;
  auto engine = MirrorEngine::create(rig.clock, ControlWireKind::Lan, rig.wire(kLan));
  ScriptedHooks script{&rig};
  rig.start(engine, script.hooks());
  rig.run_for(1s);
  rig.wakeup->notify_all();  // inside the first 2 s: ignored
  rig.settle();
  rig.run_for(2s);           // 3 s, in the second part
  rig.wakeup->notify_all();
  rig.settle();
  // Without the second signal the next heartbeat would come at 5 s. Had the early signal been
  // remembered, there would be one at 2 s, when the second part of the wait begins.
  EXPECT_EQ(script.heartbeats, (std::vector<std::int64_t>{0, 3'000}));
}

// --- the hooks ---------------------------------------------------------------

struct FakeProber final : lan_watch::CandidateProber {
  // Handed out in order, one for each probe. Once the list is empty every further probe fails, so
  // a test scripts only the answers it cares about.
  std::vector<Result<lan_watch::ConfirmedLanWire>> answers;
  std::vector<std::vector<Candidate>> seen;
  std::optional<SessionId16> session_id;
  std::optional<crypto::SecretKey32> key;
  asio::awaitable<Result<lan_watch::ConfirmedLanWire>> probe_candidates(std::vector<Candidate> candidates,
                                                                        SessionId16 sid,
                                                                        crypto::SecretKey32 k) override {
    seen.push_back(std::move(candidates));
    session_id = sid;
    key = k;
    if (answers.empty()) co_return fail(PnError::transport("no LAN candidate confirmed a data path"));
    auto a = std::move(answers.front());
    answers.erase(answers.begin());
    co_return a;
  }
};

struct FakeOwner final : SessionOwner {
  // Storing the transport keeps it usable after the heartbeat has returned, so a test can send
  // through it and inspect how it seals.
  std::vector<std::pair<std::string, ControlTransportHandle>> heartbeats;
  asio::awaitable<void> handle_pair_state_line(PairStateLine) override { co_return; }
  asio::awaitable<void> run_pair_state_heartbeat(std::string peer_id, ControlTransportHandle t) override {
    heartbeats.emplace_back(std::move(peer_id), std::move(t));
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

const PeerAddr kAddr(asio::ip::make_address("192.168.1.20"), 53317);

TEST(LanWatch, ProbeHookKeepsTheConfirmedAddressAndRestoreHandsItOn) {
  LanWatcherRig rig;
  auto prober = std::make_shared<FakeProber>();
  auto lan = rig.wire(kLan);
  prober->answers.push_back(fail(PnError::transport("probe candidate 10.0.0.7:53319: timed out")));
  prober->answers.push_back(lan_watch::ConfirmedLanWire{kAddr, lan});
  auto confirmed = std::make_shared<lan_watch::ConfirmedDataAddr>();
  const SessionId16 sid{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  std::array<std::uint8_t, 32> raw{};
  raw.fill(9);
  const std::vector<Candidate> candidates{{"lan-host", "10.0.0.7:53319"}};
  auto dial = lan_watch::dial_lan_wire(prober, candidates, sid, crypto::SecretKey32(raw), confirmed);

  // The outer optional says whether the coroutine finished and the inner result says how. A dial
  // that hangs therefore shows up as an empty optional, not as a failed dial.
  auto run = [&]() {
    auto out = std::make_shared<std::optional<Result<ControlTransportHandle>>>();
    asio::co_spawn(rig.ctx, dial(), [out](std::exception_ptr, Result<ControlTransportHandle> r) { *out = std::move(r); });
    rig.settle();
    return out;
  };
  auto first = run();
  ASSERT_TRUE(*first);
  // The prober's error reaches the caller unchanged, and a failed probe leaves the shared address
  // empty.
  EXPECT_EQ((*first)->error().message(), "probe candidate 10.0.0.7:53319: timed out");
  EXPECT_FALSE(*confirmed->addr.lock());
  auto second = run();
  ASSERT_TRUE(*second && **second);
  // The three dereferences go through the shared pointer, the optional and the result to the wire
  // itself, which must be the prober's own and not a wrapper.
  EXPECT_EQ(***second, lan);
  EXPECT_EQ(*confirmed->addr.lock(), kAddr);
  EXPECT_EQ(prober->seen.back(), candidates);
  EXPECT_EQ(prober->session_id, sid);
  EXPECT_EQ(prober->key, crypto::SecretKey32(raw));

  auto supervisor = std::make_shared<sessions::DataSupervisor>();
  std::vector<PeerAddr> handed;
  // The hook runs after the confirmed address's lock is released: it may read it.
  auto restore = lan_watch::on_lan_wire_restored(
      supervisor, [&](const PeerAddr& a) { handed.push_back(confirmed->addr.lock()->value_or(PeerAddr{}) == a ? a : PeerAddr{}); },
      confirmed);
  restore();
  EXPECT_EQ(handed, std::vector<PeerAddr>{kAddr});
  // Restoring leaves a hint with the supervisor. Taking it clears it, so the second call finds
  // nothing.
  EXPECT_EQ(supervisor->take_upgrade_hint(), 0u);
  EXPECT_EQ(supervisor->take_upgrade_hint(), std::nullopt);

  // A supervisor that is gone: nothing happens, not even the callback.
  handed.clear();
  // The hook does not keep the supervisor alive, so dropping the test's reference is enough to end
  // its effect.
  supervisor.reset();
  restore();
  EXPECT_TRUE(handed.empty());
}

TEST(LanWatch, HeartbeatGoesThroughTheInstalledOwnerOverTheSealedMirror) {
  LanWatcherRig rig;
  auto ble = rig.wire(kBle);
  auto engine = MirrorEngine::create(rig.clock, ControlWireKind::Ble, ble);
  auto slot = std::make_shared<UnifiedHookSlot>();
  const std::string peer = "3f6c0a9be27d41c58a0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69";
  auto seal = std::make_shared<control_seal::SealState>(seal_key(), 0, control_seal::new_send_counter());
  // The stored number is the next counter to be used, so the first frame sealed below must carry
  // 41 and leave 42 behind.
  seal->send_counter()->store(41);  // the session has sealed 41 frames already
  auto beat = lan_watch::send_heartbeat(slot, engine, peer, seal);
  // The completion handler refers to a local variable. That works because settle() finishes the
  // coroutine before the lambda returns.
  auto run = [&] {
    bool done = false;
    asio::co_spawn(rig.ctx, beat(), [&done](std::exception_ptr) { done = true; });
    rig.settle();
    EXPECT_TRUE(done);
  };

  run();  // no owner installed
  // Without an owner, the hook must not leave a transport behind on the seal state, since a user
  // count above zero marks the state as in use.
  EXPECT_EQ(seal->users(), 0u);

  auto owner = std::make_shared<FakeOwner>();
  slot->set(owner);
  run();
  ASSERT_EQ(owner->heartbeats.size(), 1u);
  EXPECT_EQ(owner->heartbeats[0].first, peer);
  auto* sealed = dynamic_cast<control_seal::SealedControlTransport*>(owner->heartbeats[0].second.get());
  ASSERT_NE(sealed, nullptr);
  // The label is the first eight characters of the peer id.
  EXPECT_EQ(sealed->label(), "3f6c0a9b");
  // It has to be the same object, not a copy: a second state with its own counter could reuse a
  // number already sealed under this key.
  EXPECT_EQ(sealed->seal(), seal);
  EXPECT_TRUE(sealed->is_ble());  // it lies over the mirror

  // What the heartbeat sends leaves on the mirror's wire sealed, on the
  // session's next counter.
  const ControlMessage progress(Progress{"0f1e2d3c4b5a69788796a5b4c3d2e1f0", "f", 7, 0, 0});
  // The lambda captures nothing and takes its arguments by value, so the coroutine does not depend
  // on the lambda object staying alive.
  auto sent = [](ControlTransportHandle t, ControlMessage m) -> asio::awaitable<Status> { co_return co_await t->send(m); };
  bool ok = false;
  asio::co_spawn(rig.ctx, sent(owner->heartbeats[0].second, progress), [&ok](std::exception_ptr, Status s) { ok = s.has_value(); });
  rig.settle();
  EXPECT_TRUE(ok);
  const auto delivered = ble->delivered();
  ASSERT_EQ(delivered.size(), 1u);
  const auto* carrier = delivered[0].get_if<control::SealedEnvelope>();
  ASSERT_NE(carrier, nullptr);
  auto frame = encoding::base64url_decode(carrier->frame);
  ASSERT_TRUE(frame);
  // Opened with the plain session key, separately from the transport, so the check does not rely
  // on the sealing side agreeing with itself.
  auto opened = control_seal::open_frame(seal_key(), *frame);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->counter, 41u);
  EXPECT_EQ(seal->send_counter()->load(), 42u);
  EXPECT_EQ(std::string(opened->plaintext.begin(), opened->plaintext.end()), *progress.to_json());

  // The core session gone, or the mirror gone: nothing.
  owner->heartbeats.clear();
  // The owner is still installed, so the missing mirror alone must stop the heartbeat.
  engine.reset();
  run();
  EXPECT_TRUE(owner->heartbeats.empty());
  owner.reset();
  // The slot does not own what is set in it: once the test drops the owner, get() returns null.
  // Whoever installs an owner must keep it alive.
  EXPECT_EQ(slot->get(), nullptr);
}

TEST(LanWatch, StaleCandidatesAreLoggedOnProbingPassesAtMostEvery120Seconds) {
  LanWatcherRig rig;
  test::LogCapture logs;
  auto prober = std::make_shared<FakeProber>();
  auto engine = MirrorEngine::create(rig.clock, ControlWireKind::Ble, rig.wire(kBle));
  lan_watch::WatchSpec spec;
  spec.candidates = {{"lan-host", "10.0.0.7:53318"}};
  auto hooks = lan_watch::build_hooks(rig.clock, prober, std::make_shared<UnifiedHookSlot>(), engine, std::move(spec));
  rig.start(engine, std::move(hooks));
  rig.run_for(300s);
  const auto stale = logs.with_message(lan_watch::kStaleCandidates);
  // Dials fall at 2, 6, 14, 30, 60, 90 and 120 s, then every 30 s. The candidates reach their 120
  // s limit at the seventh dial, which logs; the next line is due at 240 s, and 300 s is too soon
  // for a third.
  ASSERT_EQ(stale.size(), 2u);  // at the probes of 120 s and 240 s
  EXPECT_EQ(stale[0].target, "pn::svc::control");
  EXPECT_EQ(stale[0].field("ttl"), "120s");

  // With a live LAN wire nothing probes, so nothing is logged.
  LanWatcherRig rig2;
  test::LogCapture logs2;
  auto engine2 = MirrorEngine::create(rig2.clock, ControlWireKind::Lan, rig2.wire(kLan));
  lan_watch::WatchSpec spec2;
  spec2.candidates = {{"lan-host", "10.0.0.7:53318"}};
  auto prober2 = std::make_shared<FakeProber>();
  rig2.start(engine2, lan_watch::build_hooks(rig2.clock, prober2, std::make_shared<UnifiedHookSlot>(), engine2,
                                             std::move(spec2)));
  rig2.run_for(300s);
  EXPECT_TRUE(logs2.with_message(lan_watch::kStaleCandidates).empty());
  // Confirms that the silence comes from not probing at all, not from a probe that skipped its log
  // line.
  EXPECT_TRUE(prober2->seen.empty());
}

TEST(LanWatch, WithoutPeerIdOrSupervisorASuccessfulProbeChangesOnlyTheMirror) {
  LanWatcherRig rig;
  auto prober = std::make_shared<FakeProber>();
  auto lan = rig.wire(kLan);
  prober->answers.push_back(lan_watch::ConfirmedLanWire{kAddr, lan});
  auto engine = MirrorEngine::create(rig.clock, ControlWireKind::Ble, rig.wire(kBle));
  auto slot = std::make_shared<UnifiedHookSlot>();
  auto owner = std::make_shared<FakeOwner>();
  slot->set(owner);
  int addr_calls = 0;
  lan_watch::WatchSpec spec;
  spec.candidates = {{"lan-host", "10.0.0.7:53318"}};
  spec.seal = std::make_shared<control_seal::SealState>(seal_key(), 0, control_seal::new_send_counter());
  // Set although the spec has no supervisor. The address callback belongs to the restore step, so
  // without a supervisor it must not run even after a successful probe.
  spec.on_confirmed_addr = [&](const PeerAddr&) { ++addr_calls; };
  rig.start(engine, lan_watch::build_hooks(rig.clock, prober, slot, engine, std::move(spec)));
  rig.run_for(30s);
  EXPECT_EQ(engine->best_live_kind(), ControlWireKind::Lan);
  EXPECT_TRUE(owner->heartbeats.empty());
  EXPECT_EQ(addr_calls, 0);

  // A peer id without the session's seal state sends no heartbeat either
  // (never one in plaintext); with both, one goes out.
  auto beat_with = [&](std::optional<std::shared_ptr<control_seal::SealState>> seal) {
    lan_watch::WatchSpec s;
    s.candidates = {{"lan-host", "10.0.0.7:53318"}};
    s.peer_id = "3f6c0a9be27d41c5";
    if (seal) s.seal = *seal;
    auto hooks = lan_watch::build_hooks(rig.clock, prober, slot, engine, std::move(s));
    bool done = false;
    asio::co_spawn(rig.ctx, hooks.send_heartbeat(), [&done](std::exception_ptr) { done = true; });
    rig.settle();
    EXPECT_TRUE(done);
  };
  beat_with(std::nullopt);
  EXPECT_TRUE(owner->heartbeats.empty());
  beat_with(std::make_shared<control_seal::SealState>(seal_key(), 0, control_seal::new_send_counter()));
  EXPECT_EQ(owner->heartbeats.size(), 1u);
}

// The start on a real runtime: only a session with a "lan-host" candidate
// gets a watcher, and it then runs by itself.
struct Host final : lan_watch::LanWatchHost {
  std::shared_ptr<SafeRuntime> rt;
  std::shared_ptr<lan_watch::CandidateProber> prober;
  std::shared_ptr<UnifiedHookSlot> slot = std::make_shared<UnifiedHookSlot>();
  std::shared_ptr<async_runtime::Notify> wake = std::make_shared<async_runtime::Notify>();
  std::shared_ptr<SafeRuntime> lan_watch_runtime() override { return rt; }
  std::shared_ptr<lan_watch::CandidateProber> candidate_prober() override { return prober; }
  std::shared_ptr<UnifiedHookSlot> unified_hook_slot() override { return slot; }
  std::shared_ptr<async_runtime::Notify> lan_watch_wakeup() override { return wake; }
};

// The runtime calls this from another thread, hence the atomic count and the promise the test can
// wait on.
struct SignallingProber final : lan_watch::CandidateProber {
  std::promise<void> called;
  std::atomic<int> calls{0};
  asio::awaitable<Result<lan_watch::ConfirmedLanWire>> probe_candidates(std::vector<Candidate>, SessionId16,
                                                                        crypto::SecretKey32) override {
    // Only the first call may fulfil the promise, because a second set_value() would throw.
    if (calls.fetch_add(1) == 0) called.set_value();
    co_return fail(PnError::transport("no LAN candidate confirmed a data path"));
  }
};

TEST(LanWatch, StartNeedsALanHostCandidate) {
  auto clock = std::make_shared<ManualClock>();
  // The runtime gets the same manual clock, so the watcher's sleeps end only when the test
  // advances it, even though its code runs on real threads.
  auto rt = SafeRuntime::build(RuntimeOptions{.clock = clock});
  ASSERT_TRUE(rt);
  Host host;
  host.rt = *rt;
  auto prober = std::make_shared<SignallingProber>();
  host.prober = prober;
  auto engine = MirrorEngine::create(clock, ControlWireKind::Ble, std::make_shared<FakeWire>(clock, host.rt->executor(), kBle));

  lan_watch::WatchSpec none;
  none.candidates = {{"server-p2p", "relay"}};
  EXPECT_FALSE(lan_watch::start_lan_watcher(host, engine, std::move(none)));
  // No sleeper means that no task was started, not merely that the call returned false.
  EXPECT_EQ(clock->sleepers(), 0u);

  lan_watch::WatchSpec spec;
  spec.candidates = {{"server-p2p", "relay"}, {"lan-host", "10.0.0.7:53318"}};
  ASSERT_TRUE(lan_watch::start_lan_watcher(host, engine, std::move(spec)));
  // The watcher starts on another thread. Advancing before it sleeps would be lost, as its 2 s
  // would then count from the later time and the probe would not come.
  clock->wait_for_sleepers(1);
  clock->advance(2s);
  auto probed = prober->called.get_future();
  ASSERT_EQ(probed.wait_for(10s), std::future_status::ready);  // a bound on a hang, not a timing
  EXPECT_EQ(prober->calls.load(), 1);

  // Dropping the mirror ends the watcher at its next check, which lets go of
  // its hooks (and so of the prober).
  clock->wait_for_sleepers(1);
  engine.reset();
  clock->advance(2s);
  // After one failure the delay is 4 s, slept as two parts of 2 s. The watcher has to enter the
  // second part before the clock moves again; it checks the mirror only after that.
  clock->wait_for_sleepers(1);
  clock->advance(2s);
  // Two references belong to the test: its own variable and the one in host. The watcher lets go
  // of its share on another thread, so the test polls, with a limit of 10,000 tries so that a leak
  // fails the check below instead of hanging.
  for (int i = 0; i < 10'000 && prober.use_count() > 2; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(prober.use_count(), 2);
  EXPECT_EQ(prober->calls.load(), 1);
}

}  // namespace
}  // namespace pn::control

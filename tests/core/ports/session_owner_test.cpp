/*
 * Checks how long a step built by owner_task_step keeps its session alive, when its driver starts,
 * and what is released when the step ends or is dropped. FakeCore's operations wrap static drivers
 * that record their arguments and progress and can be held at a gate. The tests run the steps on a
 * local io_context, let settle carry them as far as they can go, then look at the counts and at
 * weak pointers. The last test does this with a session taken from a UnifiedHookSlot.
 */
#include "ports/session_owner.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/async_runtime/notify.hpp"

namespace pn {
namespace {

// Counts kept apart from the session, so they outlive it.
struct Counters {
  int started = 0;
  int finished = 0;
  // Raised only by DriverState, which only the heartbeat driver holds.
  int states_dropped = 0;
};

// Something a driver holds while it runs; counts its destruction.
struct DriverState {
  // Shares ownership of the counters, so the destructor can still count when the session is
  // already gone.
  explicit DriverState(std::shared_ptr<Counters> c) : counters(std::move(c)) {}
  ~DriverState() { ++counters->states_dropped; }
  std::shared_ptr<Counters> counters;
};

// A core session as far as the owner operations go: each builds the task
// step with owner_task_step and a driver that records what it got.
struct FakeCore final : SessionOwner, std::enable_shared_from_this<FakeCore> {
  async_runtime::Notify gate;  // drivers that wait, wait for this
  // Read when a driver reaches park, so a test sets it before it runs the step.
  bool drivers_wait = false;
  std::shared_ptr<Counters> counts = std::make_shared<Counters>();
  std::vector<std::string> peers;
  std::vector<ControlTransportHandle> transports;
  std::optional<PairStateLine> line;

  // The driver gets a plain reference and does not keep the session alive; it relies on the step
  // holding the shared_ptr for as long as the driver runs.
  static asio::awaitable<void> pair_state_driver(FakeCore& core, PairStateLine line) {
    ++core.counts->started;
    core.line = std::move(line);
    co_await core.park();
    ++core.counts->finished;
  }
  static asio::awaitable<void> heartbeat_driver(FakeCore& core, std::string peer, ControlTransportHandle t) {
    // Lives in the coroutine's frame, so it is counted both when the driver finishes and when the
    // frame is destroyed while suspended.
    DriverState state(core.counts);
    ++core.counts->started;
    core.peers.push_back(std::move(peer));
    core.transports.push_back(std::move(t));
    co_await core.park();
    ++core.counts->finished;
  }
  static asio::awaitable<Status> same_account_driver(FakeCore& core, SameAccountReceiveInput input) {
    ++core.counts->started;
    core.peers.push_back(input.peer_id);
    co_await core.park();
    ++core.counts->finished;
    // Puts the session id into the error, so one comparison shows that the input arrived and that
    // the driver's result came back.
    co_return fail(ErrorKind::Protocol, "hello for {}", input.hello.session_id);
  }
  static asio::awaitable<Status> nearby_driver(FakeCore& core, NearbyReceiveInput input) {
    ++core.counts->started;
    core.peers.push_back(input.peer_id);
    co_await core.park();
    ++core.counts->finished;
    co_return Status{};
  }

  asio::awaitable<void> park() {
    if (!drivers_wait) co_return;
    const auto t = gate.arm();
    co_await gate.wait(t);
  }

  // A plain function, not a coroutine: shared_from_this runs at the call, so the step holds the
  // session even before it is awaited. The core must be owned by a shared_ptr, or shared_from_this
  // throws.
  asio::awaitable<void> handle_pair_state_line(PairStateLine line) override {
    return owner_task_step(shared_from_this(), &FakeCore::pair_state_driver, std::move(line));
  }
  asio::awaitable<void> run_pair_state_heartbeat(std::string peer_id, ControlTransportHandle t) override {
    return owner_task_step(shared_from_this(), &FakeCore::heartbeat_driver, std::move(peer_id), std::move(t));
  }
  asio::awaitable<Status> run_same_account_receive(SameAccountReceiveInput input) override {
    return owner_task_step(shared_from_this(), &FakeCore::same_account_driver, std::move(input));
  }
  asio::awaitable<Status> run_nearby_receive(NearbyReceiveInput input) override {
    return owner_task_step(shared_from_this(), &FakeCore::nearby_driver, std::move(input));
  }
};

// The fake drivers store or ignore this wire but never send or receive on it.
struct Bare final : ControlTransport {
  asio::awaitable<Status> send(const ControlMessage&) override { co_return Status{}; }
  asio::awaitable<Result<ControlMessage>> recv() override { co_return fail(ErrorKind::Transport, "bare"); }
};

// Runs handlers until a pass finds none ready. restart comes first because poll leaves a context
// that is out of work stopped, and a stopped one runs nothing. A driver held at the gate has no
// ready handler, so settle returns with it still suspended.
void settle(asio::io_context& ctx) {
  for (;;) {
    ctx.restart();
    if (ctx.poll() == 0) return;
  }
}

// The optional stays empty until the step ends. It is shared with the completion handler, which
// may fill it long after this function has returned, as when a driver waits at the gate.
template <class T>
std::shared_ptr<std::optional<T>> spawn(asio::io_context& ctx, asio::awaitable<T> step) {
  auto out = std::make_shared<std::optional<T>>();
  asio::co_spawn(ctx, std::move(step), [out](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    *out = std::move(v);
  });
  settle(ctx);
  return out;
}

TEST(SessionOwner, StepsRunNothingUntilAwaitedAndPassArgumentsThrough) {
  asio::io_context ctx;
  auto core = std::make_shared<FakeCore>();
  auto wire = std::make_shared<Bare>();

  auto step = core->run_pair_state_heartbeat("peer-a", wire);
  // Making the step has not started the driver; that happens only once the context runs it.
  EXPECT_EQ(core->counts->started, 0);
  bool done = false;
  asio::co_spawn(ctx, std::move(step), [&done](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    done = true;
  });
  settle(ctx);
  EXPECT_TRUE(done);
  EXPECT_EQ(core->peers, std::vector<std::string>{"peer-a"});
  ASSERT_EQ(core->transports.size(), 1u);
  EXPECT_EQ(core->transports[0], wire);

  PairStateLine line{"ble-conn-7", "peer-b", control::PairStateFrame{"a16176"}, wire};
  auto line_step = core->handle_pair_state_line(line);
  asio::co_spawn(ctx, std::move(line_step), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  settle(ctx);
  ASSERT_TRUE(core->line);
  EXPECT_EQ(core->line->conn_label, "ble-conn-7");
  EXPECT_EQ(core->line->carrier.payload, "a16176");

  // The drivers' results come back unchanged.
  SameAccountReceiveInput hello{wire, "peer-c", {}};
  hello.hello.session_id = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
  auto same = spawn(ctx, core->run_same_account_receive(hello));
  // Two layers: the outer optional tells that the step ended, the Status inside it is what the
  // driver returned.
  ASSERT_TRUE(*same);
  EXPECT_EQ((*same)->error(), PnError::protocol("hello for 0f1e2d3c4b5a69788796a5b4c3d2e1f0"));
  auto nearby = spawn(ctx, core->run_nearby_receive(NearbyReceiveInput{wire, "peer-d", {}, std::nullopt}));
  ASSERT_TRUE(*nearby);
  EXPECT_TRUE(**nearby);
}

TEST(SessionOwner, StepHoldsTheSessionWhileItsDriverRunsThenLetsGo) {
  asio::io_context ctx;
  auto core = std::make_shared<FakeCore>();
  core->drivers_wait = true;
  std::weak_ptr<FakeCore> weak = core;
  // Reaches the gate after core is reset. It is valid only while the step holds the session, so it
  // is not used again after the settle that lets the step finish.
  FakeCore* raw = core.get();

  auto result = spawn(ctx, core->run_nearby_receive(NearbyReceiveInput{std::make_shared<Bare>(), "peer", {}, {}}));
  core.reset();
  EXPECT_FALSE(weak.expired());  // the running step keeps it
  EXPECT_EQ(raw->counts->started, 1);
  raw->gate.notify_all();
  settle(ctx);
  ASSERT_TRUE(*result);
  EXPECT_TRUE(**result);
  EXPECT_TRUE(weak.expired());
}

TEST(SessionOwner, DroppedStepReleasesEverythingWithoutRunningOn) {
  // Never awaited: the driver never starts.
  {
    auto core = std::make_shared<FakeCore>();
    std::weak_ptr<FakeCore> weak = core;
    auto wire = std::make_shared<Bare>();
    {
      auto step = core->run_pair_state_heartbeat("peer", wire);
      core.reset();
      // The step has held the session since it was made, without ever being awaited.
      EXPECT_FALSE(weak.expired());
    }
    EXPECT_TRUE(weak.expired());
    // The step's copy of the handle went with it, leaving only the test's own.
    EXPECT_EQ(wire.use_count(), 1);
  }
  // Dropped while its driver waits: the driver's state and the session go,
  // and the driver's remaining steps never run.
  auto core = std::make_shared<FakeCore>();
  core->drivers_wait = true;
  // A separate reference, because the counts are read after the session is destroyed.
  auto counts = core->counts;
  std::weak_ptr<FakeCore> weak = core;
  auto wire = std::make_shared<Bare>();
  {
    asio::io_context ctx;
    asio::co_spawn(ctx, core->run_pair_state_heartbeat("peer", wire), [](std::exception_ptr) {});
    settle(ctx);
    EXPECT_EQ(counts->started, 1);
    // The driver moved its handle into this list before it parked.
    core->transports.clear();
    core.reset();
    EXPECT_FALSE(weak.expired());
    EXPECT_EQ(counts->states_dropped, 0);
  }  // the executor goes away with the step suspended in it
  EXPECT_EQ(counts->finished, 0);
  // A drop without a finish: the state went because the suspended frame was destroyed, not because
  // the driver reached its end.
  EXPECT_EQ(counts->states_dropped, 1);
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(wire.use_count(), 1);
}

TEST(UnifiedHookSlot, HoldsTheOwnerWeaklyAndReplacingItSparesHandedOutSteps) {
  asio::io_context ctx;
  UnifiedHookSlot slot;
  EXPECT_EQ(slot.get(), nullptr);

  auto first = std::make_shared<FakeCore>();
  first->drivers_wait = true;
  slot.set(first);
  ASSERT_EQ(slot.get(), first);
  auto owner = slot.get();
  auto result = spawn(ctx, owner->run_nearby_receive(NearbyReceiveInput{std::make_shared<Bare>(), "peer", {}, {}}));
  // The test still holds first, and the parked step holds the session on its own account.
  owner.reset();

  auto second = std::make_shared<FakeCore>();
  slot.set(second);
  EXPECT_EQ(slot.get(), second);
  first->gate.notify_all();
  settle(ctx);
  ASSERT_TRUE(*result);
  EXPECT_TRUE(**result);
  // The step handed out before the replacement ran to its end on the first session.
  EXPECT_EQ(first->counts->finished, 1);

  // This was the last strong reference, so the slot alone does not keep a session alive.
  second.reset();
  EXPECT_EQ(slot.get(), nullptr);  // a session that is gone yields nothing
}

}  // namespace
}  // namespace pn

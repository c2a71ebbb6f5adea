// The line before a connection gate, on one io_context in virtual time: its
// bounds, the order slots are handed over in, a wait's limit, a slot that
// stalls past the shed delay, and a place dropped unfinished.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "transports/lan/server/waiting_line.hpp"
#include "../../../services/sessions/receiver/loop_driver.hpp"

namespace pn::transports::lan {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

asio::ip::address at(int n) { return asio::ip::make_address("10.0.0." + std::to_string(n)); }

struct Line {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<ConnectionGate> gate;
  std::shared_ptr<WaitingLine> line;
  asio::io_context ctx;  // last: waits still pending at the end touch the rest

  // A gate of `cap` slots, `share` per address (or per /24 with `grouped`);
  // a line of `total`, `per_host`.
  Line(std::size_t cap, std::size_t share, std::size_t total, std::size_t per_host, bool grouped = false) {
    GateLimits limits{cap, share, 3000ms};
    limits.group_subnets = grouped;
    gate = std::make_shared<ConnectionGate>(std::move(limits), clock);
    line = std::make_shared<WaitingLine>(gate, LineLimits{total, per_host, 5000ms, 250ms}, clock);
  }

  // A waiter: what its wait gave, once it ended.
  struct Waiter {
    bool done = false;
    std::shared_ptr<ConnectionSlot> slot;
  };
  std::shared_ptr<Waiter> wait(std::shared_ptr<WaitingLine::Place> place, std::function<bool()> cancelled = {}) {
    auto w = std::make_shared<Waiter>();
    asio::co_spawn(ctx, line->wait(std::move(place), std::move(cancelled)),
                   [w](std::exception_ptr e, std::shared_ptr<ConnectionSlot> s) {
                     if (e) std::rethrow_exception(e);
                     w->slot = std::move(s);
                     w->done = true;
                   });
    settle();
    return w;
  }
  void settle() { test::drive_until(ctx, *clock, [] { return false; }, 1ms, 3); }
};

TEST(WaitingLine, PastTheGateAConnectionWaitsItsTurnAndTheLineIsBoundedOverallAndPerHost) {
  Line t(/*cap*/ 4, /*share*/ 2, /*total*/ 4, /*per_host*/ 3);
  std::vector<std::shared_ptr<ConnectionSlot>> held;
  for (int n : {1, 1, 2, 2}) held.push_back(t.line->try_enter(at(n)));
  for (const auto& s : held) ASSERT_TRUE(s);
  EXPECT_FALSE(t.line->try_enter(at(3)));  // the cap
  EXPECT_FALSE(t.line->try_enter(at(1)));  // and the share

  // Three of address 1 wait; its fourth finds its part of the line full,
  // one of address 3 still has a place, then the line is full for everyone.
  std::vector<std::shared_ptr<Line::Waiter>> ones;
  for (int i = 0; i < 3; ++i) {
    auto place = t.line->join(at(1));
    ASSERT_TRUE(place) << i;
    ones.push_back(t.wait(std::move(place)));
  }
  EXPECT_FALSE(t.line->join(at(1)));
  auto three_place = t.line->join(at(3));
  ASSERT_TRUE(three_place);
  auto three = t.wait(std::move(three_place));
  EXPECT_FALSE(t.line->join(at(4)));
  EXPECT_EQ(t.line->waiting(), 4u);

  // Address 2's slot goes: address 1 may take none (its share is full), so
  // the room goes to address 3, though it came later.
  t.line->leave(held[2]);
  t.settle();
  ASSERT_TRUE(three->done);
  EXPECT_TRUE(three->slot);
  for (const auto& w : ones) EXPECT_FALSE(w->done);

  // Address 1's slots go one by one: its waiters get them in the order they came.
  t.line->leave(held[0]);
  t.settle();
  EXPECT_TRUE(ones[0]->done && ones[0]->slot);
  EXPECT_FALSE(ones[1]->done);
  t.line->leave(ones[0]->slot);
  t.settle();
  EXPECT_TRUE(ones[1]->done && ones[1]->slot);
  EXPECT_FALSE(ones[2]->done);
  EXPECT_EQ(t.line->waiting(), 1u);
  EXPECT_EQ(t.gate->live(), 4u);
}

TEST(WaitingLine, AFreedSlotGoesToTheWaiterWhoseHostThenAddressHoldsTheFewest) {
  // One address of a /24 floods it: its silent connections hold the /24's
  // share and its waiters queue for each slot that stalls. A sender at
  // another address of the same /24, come last, takes the first slot shed
  // after it came, well inside its wait, not one as its wait runs out.
  {
    Line t(/*cap*/ 8, /*share*/ 2, /*total*/ 16, /*per_host*/ 16, /*grouped*/ true);
    const auto flood = asio::ip::make_address("10.0.0.3");
    const auto sender = asio::ip::make_address("10.0.0.1");
    auto a = t.line->try_enter(flood);
    auto b = t.line->try_enter(flood);
    ASSERT_TRUE(a && b);
    std::vector<std::shared_ptr<Line::Waiter>> floods;
    for (int i = 0; i < 6; ++i) {
      auto place = t.line->join(flood);
      floods.push_back(t.wait(std::move(place)));
    }
    t.clock->advance(1000ms);
    const auto came = t.clock->monotonic_ms();
    auto w = t.wait(t.line->join(sender));
    test::drive_until(t.ctx, *t.clock, [&] { return w->done; }, 50ms, 200);
    ASSERT_TRUE(w->done);
    EXPECT_TRUE(w->slot) << "the sender's wait ran out behind the flood's waiters";
    EXPECT_LE(t.clock->monotonic_ms() - came, 2500);
    EXPECT_TRUE(a->shed() || b->shed());
  }
  // Across /24s: room freed by the /24 holding the most goes to a later
  // waiter of one holding fewer.
  {
    Line t(/*cap*/ 4, /*share*/ 3, /*total*/ 8, /*per_host*/ 8, /*grouped*/ true);
    const auto busy = [](int n) { return asio::ip::make_address("10.0.0." + std::to_string(n)); };
    const auto other = [](int n) { return asio::ip::make_address("10.0.1." + std::to_string(n)); };
    std::vector<std::shared_ptr<ConnectionSlot>> held;
    for (int n : {1, 1, 2}) held.push_back(t.line->try_enter(busy(n)));
    held.push_back(t.line->try_enter(other(1)));
    for (const auto& s : held) ASSERT_TRUE(s && s->serving());
    auto older = t.wait(t.line->join(busy(3)));
    auto newer = t.wait(t.line->join(other(2)));
    t.line->leave(held[0]);
    t.settle();
    EXPECT_TRUE(newer->done && newer->slot);
    EXPECT_FALSE(older->done);
  }
}

TEST(WaitingLine, AWaitEndsAtItsLimitOrTakesASlotStalledPastTheShedDelay) {
  // Slots that stall (no phase change for 3 s) may be taken: a waiter's
  // retries find one before its own 5 s are up.
  {
    Line t(2, 2, 4, 4);
    const auto began = t.clock->monotonic_ms();
    auto a = t.line->try_enter(at(1));
    auto b = t.line->try_enter(at(1));
    ASSERT_TRUE(a && b);
    auto w = t.wait(t.line->join(at(2)));
    test::drive_until(t.ctx, *t.clock, [&] { return w->done; }, 100ms, 60);
    ASSERT_TRUE(w->done);
    EXPECT_TRUE(w->slot);
    EXPECT_TRUE(a->shed() || b->shed());
    EXPECT_GE(t.clock->monotonic_ms() - began, 3000);
  }
  // Slots that keep serving are never taken: the wait ends at its limit and
  // its place is given up.
  {
    Line t(1, 1, 4, 4);
    auto a = t.line->try_enter(at(1));
    ASSERT_TRUE(a && a->serving());
    const auto began = t.clock->monotonic_ms();
    auto w = t.wait(t.line->join(at(2)));
    test::drive_until(t.ctx, *t.clock, [&] { return w->done; }, 100ms, 80);
    ASSERT_TRUE(w->done);
    EXPECT_FALSE(w->slot);
    EXPECT_GE(t.clock->monotonic_ms() - began, 5000);
    EXPECT_EQ(t.line->waiting(), 0u);
    // The slot freed after that goes to nobody: the gate has it back.
    t.line->leave(a);
    EXPECT_EQ(t.gate->live(), 0u);
  }
}

TEST(WaitingLine, APlaceDroppedOrCancelledLeavesTheLineAndGivesBackItsSlot) {
  Line t(1, 1, 4, 4);
  auto a = t.line->try_enter(at(1));
  ASSERT_TRUE(a);
  // A place never waited on (its task never ran) leaves the line when dropped,
  // and so does one handed a slot it never took: the gate has the slot back.
  auto never = t.line->join(at(2));
  ASSERT_TRUE(never);
  EXPECT_EQ(t.line->waiting(), 1u);
  t.line->leave(a);
  EXPECT_EQ(t.line->waiting(), 0u);
  EXPECT_EQ(t.gate->live(), 1u);  // handed to `never`
  never.reset();
  EXPECT_EQ(t.gate->live(), 0u);

  // A cancelled wait (the receiver stopped) gives up its place.
  auto b = t.line->try_enter(at(1));
  ASSERT_TRUE(b && b->serving());
  bool stop = false;
  auto w = t.wait(t.line->join(at(3)), [&] { return stop; });
  stop = true;
  test::drive_until(t.ctx, *t.clock, [&] { return w->done; }, 100ms, 10);
  ASSERT_TRUE(w->done);
  EXPECT_FALSE(w->slot);
  EXPECT_EQ(t.line->waiting(), 0u);
  t.line->leave(b);
  EXPECT_EQ(t.gate->live(), 0u);
}

}  // namespace
}  // namespace pn::transports::lan

// A receive raced with a time limit: a line that arrives as the limit passes
// is either the answer or still there for the next receive, never dropped
// between the two.
#include "services/sessions/timeouts.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "services/sessions/sender/recv_deadline.hpp"

namespace pn::sessions {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// What one bounded receive ended with: the line, the time limit, or an error.
enum class Got { Line, TimedOut, Error, Pending };

using Receive = std::function<asio::awaitable<Got>(ManualClock&, ControlTransportHandle)>;

asio::awaitable<Got> via_recv_until(ManualClock& clock, ControlTransportHandle t) {
  auto got = co_await recv_until(clock, std::move(t), clock.monotonic_ms() + 100);
  if (!got) co_return Got::Error;
  co_return *got ? Got::Line : Got::TimedOut;
}

asio::awaitable<Got> via_timeout(ManualClock& clock, ControlTransportHandle t) {
  auto got = co_await recv_control_with_timeout(clock, recv_boxed(std::move(t)), 100ms);
  if (got) co_return Got::Line;
  co_return got.error().message().find(kRecvTimedOut) != std::string::npos ? Got::TimedOut : Got::Error;
}

// A wire that keeps what it was handed until a receive takes it, as the LAN
// connection keeps bytes it has not read: a receive cancelled while it waits
// leaves the line there, one whose wait already ended takes it.
class HeldLines final : public ControlTransport {
 public:
  explicit HeldLines(asio::any_io_executor ex) : arrived_(ex, asio::steady_timer::time_point::max()) {}
  asio::awaitable<Status> send(const ControlMessage&) override { co_return Status{}; }
  asio::awaitable<Result<ControlMessage>> recv() override {
    while (lines_.empty()) {
      co_await arrived_.async_wait(asio::as_tuple(asio::use_awaitable));
      if (lines_.empty()) co_return fail(PnError::cancelled());
    }
    ControlMessage m = std::move(lines_.front());
    lines_.pop_front();
    co_return m;
  }
  void arrive(ControlMessage m) {
    lines_.push_back(std::move(m));
    arrived_.cancel();
  }

 private:
  asio::steady_timer arrived_;
  std::deque<ControlMessage> lines_;
};

struct TimeoutsRig {
  asio::io_context ctx;
  ManualClock clock;
  std::shared_ptr<HeldLines> wire = std::make_shared<HeldLines>(ctx.get_executor());
  ControlTransportHandle conn = wire;

  void peer_writes() { wire->arrive(ControlMessage(control::Pause{"0f1e2d3c4b5a69788796a5b4c3d2e1f0"})); }

  void start(const Receive& receive, Got& out) {
    out = Got::Pending;
    asio::co_spawn(ctx, receive(clock, conn), [&out](std::exception_ptr e, Got g) {
      if (e) std::rethrow_exception(e);
      out = g;
    });
  }
  // Runs what is ready; the context stops once it runs out of work.
  void pump() {
    ctx.restart();
    ctx.poll();
  }
  void step() {
    ctx.restart();
    ctx.poll_one();
  }
};

TEST(RecvRacedWithLimit, LineArrivingAsTheLimitPassesIsNeverDropped) {
  const std::vector<std::pair<const char*, Receive>> receives = {{"recv_until", via_recv_until},
                                                                 {"recv_control_with_timeout", via_timeout}};
  // Handler steps run between the limit passing and the line arriving: each
  // lets the two completions meet in another order.
  for (const auto& [name, receive] : receives) {
    for (int steps = -1; steps <= 4; ++steps) {
      SCOPED_TRACE(testing::Message() << name << ", steps " << steps);
      TimeoutsRig rig;
      Got first = Got::Pending;
      rig.start(receive, first);
      rig.pump();
      ASSERT_EQ(first, Got::Pending);
      if (steps < 0) rig.peer_writes();
      rig.clock.advance(200ms);
      for (int i = 0; i < steps; ++i) rig.step();
      if (steps >= 0) rig.peer_writes();
      rig.pump();
      ASSERT_NE(first, Got::Pending);
      ASSERT_NE(first, Got::Error);
      if (first == Got::Line) continue;
      // The limit won: the line is the next receive's.
      Got second = Got::Pending;
      rig.start(receive, second);
      rig.pump();
      rig.clock.advance(200ms);
      rig.pump();
      EXPECT_EQ(second, Got::Line);
    }
  }
}

}  // namespace
}  // namespace pn::sessions

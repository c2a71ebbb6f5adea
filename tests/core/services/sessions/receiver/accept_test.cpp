// The control accept loop and the opening line over real loopback sockets,
// with the time limits on a ManualClock.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "services/sessions/receiver/accept.hpp"
#include "loop_driver.hpp"

namespace pn::sessions {
namespace {

using namespace std::chrono_literals;
using tcp = boost::asio::ip::tcp;

struct AcceptRig {
  boost::asio::io_context ctx;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  accept::AcceptShared shared;
  std::shared_ptr<transports::lan::ControlListener> listener;
  tcp::endpoint addr;
  bool ended = false;

  AcceptRig() {
    shared.context = std::make_shared<AcceptContext>();
    shared.receiver = std::make_shared<NearbyReceiver>();
    shared.receiver->clock = clock;
    shared.receiver->hello_replay = std::make_shared<ReplayCache>(clock);
    shared.receiver->completed = std::make_shared<ReplayCache>(clock);
    shared.health = std::make_shared<ListenerHealth>();
    shared.stop = std::make_shared<std::atomic<bool>>(false);
    shared.clock = clock;
    transports::lan::ControlNet net;
    listener = *net.bind_listener(ctx.get_executor(), tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    addr = *listener->local_addr();
    shared.health->set_addr(addr);
  }
  void run() {
    boost::asio::co_spawn(ctx, accept::run_accept_loop(shared, listener), [this](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
      ended = true;
    });
    listener.reset();
  }
  // A client that sends one line and reads until the server closes.
  bool line_is_answered_by_close(const std::string& line) {
    tcp::socket client(ctx);
    boost::system::error_code ec;
    client.connect(addr, ec);
    if (ec) return false;
    boost::asio::write(client, boost::asio::buffer(line + "\n"), ec);
    if (ec) return false;
    bool closed = false;
    std::array<char, 256> buf{};
    client.async_read_some(boost::asio::buffer(buf), [&](boost::system::error_code ec, std::size_t) { closed = !!ec; });
    test::drive_until(ctx, *clock, [&] { return closed; }, 10ms, 300);
    return closed;
  }
};

TEST(AcceptLoop, AdmitsConnectionsRebindsOnRequestAndStopsOnTheFlag) {
  AcceptRig rig;
  rig.run();
  // A raised rebind flag drops the listener and binds again at the same address
  // (before any connection, so no closed connection holds the port).
  rig.shared.health->request_rebind();
  test::drive_until(rig.ctx, *rig.clock, [] { return false; }, 50ms, 10);
  // A certless hello on a receiver without a nearby part: refused, connection closed.
  EXPECT_TRUE(rig.line_is_answered_by_close(
      R"({"type":"session-hello","sessionId":"00112233445566778899aabbccddeeff","deviceCert":"","ephPub":"","tlsCertFp":"","ephSig":""})"));
  EXPECT_TRUE(rig.line_is_answered_by_close(R"({"type":"pause","sessionId":"x"})"));
  rig.shared.stop->store(true);
  test::drive_until(rig.ctx, *rig.clock, [&] { return rig.ended; }, 50ms, 10);
  EXPECT_TRUE(rig.ended);
}

TEST(AcceptLoop, WithNoRebindTargetTheLoopEnds) {
  AcceptRig rig;
  rig.shared.health = std::make_shared<ListenerHealth>();  // no address known
  rig.shared.health->request_rebind();
  rig.run();
  test::drive_until(rig.ctx, *rig.clock, [&] { return rig.ended; }, 50ms, 10);
  EXPECT_TRUE(rig.ended);
}

TEST(AcceptLoop, ASilentPeerIsDroppedAfterSixtySeconds) {
  boost::asio::io_context ctx;
  ManualClock clock;
  transports::lan::ControlNet net;
  auto l = *net.bind_listener(ctx.get_executor(), tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  tcp::socket client(ctx);
  client.connect(*l->local_addr());
  std::optional<Result<std::string>> got;
  boost::asio::co_spawn(
      ctx,
      [](std::shared_ptr<transports::lan::ControlListener> l, ManualClock* clock,
         std::optional<Result<std::string>>* out) -> asio::awaitable<void> {
        auto accepted = co_await l->accept_raw();
        if (!accepted) co_return;
        *out = co_await accept::read_opening_line(*clock, accepted->first);
      }(l, &clock, &got),
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  test::drive_until(ctx, clock, [&] { return clock.monotonic_ms() >= 59'000; }, 1000ms, 100);
  EXPECT_FALSE(got);
  test::drive_until(ctx, clock, [&] { return got.has_value(); }, 1000ms, 5);
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().message(), "control peer sent no opening line (silent peer / slowloris)");
}

}  // namespace
}  // namespace pn::sessions

#include "wires/signal/ws_conn.hpp"

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "support/ws_script_server.hpp"
#include "wires/signal/url.hpp"

namespace pn::signalling::test {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// A caller that gives up on an operation (a deadline racing it) just as the
// operation finishes on the connection's strand, over and over on a pool of
// threads: giving up must neither touch freed state nor hang.
TEST(SignalWsConn, GivingUpRacesCompletionSafely) {
  pn::test::WsScriptServer server([](pn::test::WsPeer& peer) {
    while (peer.read()) {
    }
  });
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> pool;
  for (int i = 0; i < 4; ++i) pool.emplace_back([&] { io.run(); });

  auto target = parse_target(server.url());
  ASSERT_TRUE(target);
  std::shared_ptr<WsConn> conn;
  int raced = 0, answered = 0, opened = 0;
  auto run = [&]() -> asio::awaitable<Status> {
    for (int i = 0; i < 400; ++i) {
      if (!conn) {
        conn = make_ws_conn(io.get_executor(), *target);
        if (auto o = co_await conn->open(); !o) co_return o;
        ++opened;
      }
      asio::steady_timer timer(co_await asio::this_coro::executor);
      // Zero to a few microseconds: about what a ping's write takes.
      timer.expires_after(std::chrono::microseconds(i % 7));
      auto first = co_await (conn->ping() || timer.async_wait(asio::use_awaitable));
      if (first.index() == 0 && std::get<0>(first)) {
        ++answered;
        continue;
      }
      if (first.index() == 1) ++raced;
      // A given-up or failed operation leaves the socket unusable: a new one.
      conn->close();
      conn.reset();
    }
    co_return Status{};
  };
  // The caller on a strand of its own, as the signalling client's tasks run.
  auto done = asio::co_spawn(asio::make_strand(io), run(), asio::use_future);
  ASSERT_EQ(done.wait_for(120s), std::future_status::ready);
  auto status = done.get();
  EXPECT_TRUE(status) << status.error().message();
  EXPECT_GT(answered, 0);
  EXPECT_GT(raced, 0);
  EXPECT_GT(opened, 0);
  if (conn) conn->close();
  work.reset();
  io.stop();
  for (auto& t : pool) t.join();
}

}  // namespace
}  // namespace pn::signalling::test

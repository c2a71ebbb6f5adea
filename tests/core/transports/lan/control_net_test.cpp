#include "transports/lan/control_net.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/transports/lan/io_thread.hpp"
#include "transports/awdl_mux/dial_auth.hpp"

namespace pn::transports::lan {
namespace {

using namespace std::chrono_literals;
constexpr auto kWait = 20s;

tcp::endpoint loopback(std::uint16_t port) { return tcp::endpoint(asio::ip::address_v4::loopback(), port); }

TEST(ControlDial, AnAddressThatNeverAnswersFailsAtFiveSeconds) {
  test::IoThread io;
  test::BlackHole hole;
  auto clock = std::make_shared<ManualClock>();
  ControlDialer dialer(clock);
  auto dial = io.start(dialer.dial_control(loopback(hole.port())));
  clock->wait_for_sleepers(1);
  clock->advance(4999ms);
  ASSERT_EQ(dial.wait_for(50ms), std::future_status::timeout);
  clock->advance(1ms);
  ASSERT_EQ(dial.wait_for(kWait), std::future_status::ready);
  auto got = dial.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ErrorKind::Transport);
  EXPECT_EQ(got.error().message(),
            fmt::format("connect control 127.0.0.1:{}: no answer within 5s", hole.port()));
}

TEST(ControlDial, ARefusedConnectFailsAtOnceWithTheSystemText) {
  test::IoThread io;
  std::uint16_t port = 0;
  {
    tcp::acceptor a(io.context(), loopback(0));
    port = a.local_endpoint().port();
  }
  ControlDialer dialer(std::make_shared<ManualClock>());
  auto got = io.start(dialer.dial_control(loopback(port))).get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), fmt::format("connect control 127.0.0.1:{}: Connection refused", port));
}

// What a listener receives from one dial that sends one pause line.
std::string received_by(tcp::acceptor& acceptor) {
  tcp::socket peer = acceptor.accept();
  std::string got;
  boost::system::error_code ec;
  asio::read(peer, asio::dynamic_buffer(got), ec);  // until the dialler closes
  return got;
}

TEST(ControlDial, TheTokenGoesFirstOnlyToTheAddressItWasRegisteredFor) {
  test::IoThread io;
  tcp::acceptor with_token(io.context(), loopback(0));
  tcp::acceptor without(io.context(), loopback(0));
  const awdl_mux::DialToken token{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  awdl_mux::register_dial_token(with_token.local_endpoint(), token);
  ControlDialer dialer(std::make_shared<ManualClock>());
  const ControlMessage pause(control::Pause{"0f1e2d3c4b5a69788796a5b4c3d2e1f0"});
  const std::string line = *pause.to_json() + "\n";

  for (auto* acceptor : {&with_token, &without}) {
    auto step = [](ControlDialer d, tcp::endpoint at, ControlMessage m) -> asio::awaitable<Status> {
      auto conn = co_await d.dial_control(at);
      if (!conn) co_return fail(conn.error());
      co_return co_await (*conn)->send(m);
    };
    auto sent = io.start(step(dialer, acceptor->local_endpoint(), pause));
    const std::string got = received_by(*acceptor);
    ASSERT_TRUE(sent.get());
    const std::string expected =
        acceptor == &with_token ? std::string(token.begin(), token.end()) + line : line;
    EXPECT_EQ(got, expected);
  }
  awdl_mux::forget_dial_token(with_token.local_endpoint());
}

TEST(ControlListener, BindsWithoutReuseAndReportsItsAddress) {
  test::IoThread io;
  ControlNet net;
  auto first = net.bind_listener(io.executor(), loopback(0));
  ASSERT_TRUE(first);
  auto at = (*first)->local_addr();
  ASSERT_TRUE(at);
  EXPECT_NE(at->port(), 0);
  auto second = net.bind_listener(io.executor(), *at);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), fmt::format("bind control {}: Address already in use", addr_text(*at)));
  EXPECT_EQ(addr_text(tcp::endpoint(asio::ip::make_address("fe80::1"), 53318)), "[fe80::1]:53318");
}

TEST(ControlListener, APortWhoseConnectionsJustClosedBindsAgain) {
  test::IoThread io;
  ControlNet net;
  auto first = net.bind_listener(io.executor(), loopback(0));
  ASSERT_TRUE(first);
  const auto at = *(*first)->local_addr();
  asio::io_context client_ctx;
  tcp::socket client(client_ctx);
  client.connect(at);
  auto accepted = io.start([](std::shared_ptr<ControlListener> l) -> asio::awaitable<std::optional<tcp::socket>> {
    auto r = co_await l->accept_raw();
    if (!r) co_return std::nullopt;
    co_return std::move(r->first);
  }(*first));
  ASSERT_EQ(accepted.wait_for(kWait), std::future_status::ready);
  auto conn = accepted.get();
  ASSERT_TRUE(conn);
  // This side closes first, so its end of the connection lingers on the port.
  boost::system::error_code ignored;
  conn->close(ignored);
  client.close(ignored);
  first->reset();
  auto again = net.bind_listener(io.executor(), at);
  ASSERT_TRUE(again) << again.error().message();
}

}  // namespace
}  // namespace pn::transports::lan

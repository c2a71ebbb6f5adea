#include "transports/lan/localsend/endpoint.hpp"

#include <poll.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>

#include "core/transports/lan/io_thread.hpp"
#include "transports/lan/localsend/pinned.hpp"

namespace pn::transports::lan {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

const std::string kFp(64, 'a');

TEST(BaseUrl, HostAndPort) {
  struct Case {
    std::string url;
    std::optional<BaseUrl> want;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"https://10.0.0.5", BaseUrl{"10.0.0.5", 53317}, ""},
      {"https://10.0.0.5/api/whatever?x=1", BaseUrl{"10.0.0.5", 53317}, ""},
      {"https://10.0.0.5:+443", BaseUrl{"10.0.0.5", 443}, ""},
      {"https://10.0.0.5:0", BaseUrl{"10.0.0.5", 0}, ""},
      {"https://Host.Local:8443/p", BaseUrl{"Host.Local", 8443}, ""},
      {"https://[fe80::1]:53320/x", BaseUrl{"fe80::1", 53320}, ""},
      {"https://[fe80::1]", BaseUrl{"fe80::1", 53317}, ""},
      {"https://10.0.0.5:", std::nullopt, "bad port"},
      {"https://10.0.0.5:-", std::nullopt, "bad port"},
      {"https://10.0.0.5:+", std::nullopt, "bad port"},
      {"https://10.0.0.5:70000", std::nullopt, "bad port"},
      {"https://10.0.0.5:44a", std::nullopt, "bad port"},
      {"http://10.0.0.5", std::nullopt, "base_url must be https://"},
      {"HTTPS://10.0.0.5", std::nullopt, "base_url must be https://"},
  };
  for (const auto& c : cases) {
    auto got = parse_base_url(c.url);
    if (c.want) {
      ASSERT_TRUE(got) << c.url;
      EXPECT_EQ(*got, *c.want) << c.url;
    } else {
      ASSERT_FALSE(got) << c.url;
      EXPECT_EQ(got.error().kind, DataEndpointError::Kind::TransportFailed);
      EXPECT_EQ(got.error().text, c.error) << c.url;
    }
  }
}

TEST(PinnedConnect, AnUnusableFingerprintOpensNoSocket) {
  test::IoThread io;
  tcp::acceptor acceptor(io.context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  acceptor.non_blocking(true);
  const std::string url = fmt::format("https://127.0.0.1:{}", acceptor.local_endpoint().port());
  for (const std::string& fp : {std::string(64, '0'), std::string(63, 'a'), std::string(63, 'a') + "g", std::string()}) {
    LanDataEndpoint endpoint(io.executor(), std::make_shared<ManualClock>(), fp, url);
    auto got = io.start(endpoint.exchange("GET", "/", {})).get();
    ASSERT_FALSE(got) << fp;
    EXPECT_EQ(got.error().kind, DataEndpointError::Kind::PinFailed);
    EXPECT_EQ(got.error().text, "no signed control-plane tlsCertFp (unpinned data connection)");
  }
  boost::system::error_code ec;
  acceptor.accept(ec);
  EXPECT_EQ(ec, asio::error::would_block);  // nobody connected
  EXPECT_TRUE(usable_fingerprint(std::string(63, '0') + "F"));
}

TEST(PinnedConnect, APeerSilentAfterTcpTimesOutTheHandshakeAtTenSeconds) {
  test::IoThread io;
  tcp::acceptor acceptor(io.context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto port = acceptor.local_endpoint().port();
  auto clock = std::make_shared<ManualClock>();
  LanDataEndpoint endpoint(io.executor(), clock, kFp, fmt::format("https://127.0.0.1:{}", port));
  auto got = io.start(endpoint.exchange("GET", "/", {}));
  tcp::socket peer = acceptor.accept();
  std::array<char, 1> hello{};
  asio::read(peer, asio::buffer(hello));  // the client hello has started: the client waits in the handshake
  clock->wait_for_sleepers(1);
  clock->advance(9999ms);
  ASSERT_EQ(got.wait_for(50ms), std::future_status::timeout);
  clock->advance(1ms);
  ASSERT_EQ(got.wait_for(20s), std::future_status::ready);
  auto r = got.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, DataEndpointError::Kind::TransportFailed);
  EXPECT_EQ(r.error().text,
            fmt::format("connect: 127.0.0.1:{} did not complete the TLS handshake within 10s", port));
}

TEST(PinnedConnect, ConnectFailuresNameTheirCause) {
  test::IoThread io;
  test::BlackHole hole;
  auto clock = std::make_shared<ManualClock>();
  LanDataEndpoint silent(io.executor(), clock, kFp, fmt::format("https://127.0.0.1:{}", hole.port()));
  auto got = io.start(silent.exchange("GET", "/", {}));
  clock->wait_for_sleepers(1);
  clock->advance(5s);
  ASSERT_EQ(got.wait_for(20s), std::future_status::ready);
  auto r = got.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, fmt::format("connect: 127.0.0.1:{} did not answer within 5s", hole.port()));

  std::uint16_t closed = 0;
  {
    tcp::acceptor a(io.context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    closed = a.local_endpoint().port();
  }
  LanDataEndpoint refused(io.executor(), clock, kFp, fmt::format("https://127.0.0.1:{}", closed));
  auto now = io.start(refused.exchange("GET", "/", {})).get();
  ASSERT_FALSE(now);
  EXPECT_EQ(now.error().text, "connect: Connection refused");

  // Closing an endpoint that holds no connection returns at once.
  io.start([](LanDataEndpoint* e) -> asio::awaitable<int> {
      co_await e->close();
      co_return 0;
    }(&refused)).get();
}

// A server at its cap resets at once; under load the reset can land before
// the client has read how its connect went. That too is a refusal.
TEST(PinnedConnect, AResetBeforeTheConnectOutcomeIsReadIsARefusal) {
  asio::io_context ctx;
  tcp::acceptor acceptor(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto port = acceptor.local_endpoint().port();
  ManualClock clock;
  std::optional<DataResult<std::unique_ptr<PinnedConnection>>> got;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        got = co_await connect_pinned(ctx.get_executor(), clock, kFp, fmt::format("https://127.0.0.1:{}", port));
      },
      asio::detached);
  // One handler at a time: once the server side holds the connection, the
  // client's connect is in flight and not yet looked at.
  bool reset = false;
  for (int i = 0; i < 2000 && !reset && !got; ++i) {
    ctx.poll_one();
    ::pollfd ready{acceptor.native_handle(), POLLIN, 0};
    if (::poll(&ready, 1, 10) != 1) continue;
    tcp::socket peer = acceptor.accept();
    peer.set_option(asio::socket_base::linger(true, 0));
    peer.close();
    reset = true;
  }
  ASSERT_TRUE(reset);
  ctx.run_for(20s);
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().kind, DataEndpointError::Kind::TransportFailed);
  EXPECT_EQ(got->error().text, fmt::format("connect: 127.0.0.1:{} refused the connection before the TLS handshake", port));
}

}  // namespace
}  // namespace pn::transports::lan

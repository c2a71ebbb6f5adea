// The TLS pipe against Asio's own TLS stream over loopback: bytes cross
// whole both ways, a read takes every record already in hand at once, and
// the end of the stream reads as Asio's stream reports it.
#include "transports/lan/tls_pipe.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "identity/keystore/generate.hpp"
#include "transports/lan/server/tls_config.hpp"

namespace pn::transports::lan {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

constexpr std::size_t kBody = 3 * 1024 * 1024 + 77;

std::vector<std::uint8_t> pattern() {
  std::vector<std::uint8_t> v(kBody);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>(i * 131 + (i >> 12));
  return v;
}

// How the peer (Asio's stream, on a thread of its own) ends the connection.
enum class PeerEnd { CloseAlert, CutWithoutAlert };

struct Rig {
  asio::io_context io;
  std::shared_ptr<ssl::context> server_ctx;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  Rig() {
    auto cert = keystore::generate_tls_cert();
    auto made = server_tls_config(cert.cert_der, cert.key_der);
    EXPECT_TRUE(made);
    server_ctx = *made;
  }
};

// The pipe serves; the peer sends `body` in one write, reads `body` back and
// ends as told.
struct Outcome {
  std::vector<std::uint8_t> got;
  std::size_t largest_read = 0;
  error_code end;
  std::vector<std::uint8_t> echoed;
};

Outcome exchange(PeerEnd how) {
  Rig rig;
  const auto body = pattern();
  const auto port = rig.acceptor.local_endpoint().port();
  Outcome out;
  std::thread peer([&] {
    asio::io_context io;
    ssl::context ctx(ssl::context::tls_client);
    ctx.set_verify_mode(ssl::verify_none);
    ssl::stream<tcp::socket> tls(io, ctx);
    tls.lowest_layer().connect({asio::ip::address_v4::loopback(), port});
    tls.handshake(ssl::stream_base::client);
    asio::write(tls, asio::buffer(body));
    out.echoed.resize(body.size());
    error_code ec;
    asio::read(tls, asio::buffer(out.echoed), ec);
    EXPECT_FALSE(ec) << ec.message();
    if (how == PeerEnd::CloseAlert) {
      ::SSL_set_shutdown(tls.native_handle(), SSL_RECEIVED_SHUTDOWN);
      tls.shutdown(ec);
    }
    tls.lowest_layer().close(ec);
  });
  auto serve = [&]() -> asio::awaitable<void> {
    tcp::socket s = co_await rig.acceptor.async_accept(asio::use_awaitable);
    TlsPipe pipe(std::move(s), *rig.server_ctx);
    auto [hs] = co_await pipe.handshake(ssl::stream_base::server);
    EXPECT_FALSE(hs) << hs.message();
    std::vector<std::uint8_t> into(1024 * 1024);
    while (out.got.size() < body.size()) {
      const std::size_t want = std::min(into.size(), body.size() - out.got.size());
      auto [ec, n] = co_await pipe.read_some(asio::buffer(into.data(), want));
      if (ec) {
        out.end = ec;
        co_return;
      }
      out.largest_read = std::max(out.largest_read, n);
      out.got.insert(out.got.end(), into.begin(), into.begin() + static_cast<std::ptrdiff_t>(n));
    }
    auto [wec, written] = co_await pipe.write(asio::buffer(out.got));
    EXPECT_FALSE(wec) << wec.message();
    EXPECT_EQ(written, out.got.size());
    auto [ec, n] = co_await pipe.read_some(asio::buffer(into));
    EXPECT_EQ(n, 0u);
    out.end = ec;
  };
  asio::co_spawn(rig.io, serve(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  rig.io.run_for(std::chrono::seconds(30));  // a bound on a hang, not a timing
  peer.join();
  return out;
}

TEST(TlsPipe, MovesManyRecordsPerReadAndEndsAsAsiosStreamDoes) {
  const auto body = pattern();
  const struct {
    PeerEnd how;
    error_code end;
  } cases[] = {{PeerEnd::CloseAlert, asio::error::eof}, {PeerEnd::CutWithoutAlert, ssl::error::stream_truncated}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how == PeerEnd::CloseAlert ? "close alert" : "cut without alert");
    const Outcome out = exchange(c.how);
    EXPECT_TRUE(out.got == body);
    EXPECT_TRUE(out.echoed == body);
    // One record holds at most 16 KiB.
    EXPECT_GT(out.largest_read, 16'384u);
    EXPECT_EQ(out.end, c.end) << out.end.message();
  }
}

}  // namespace
}  // namespace pn::transports::lan

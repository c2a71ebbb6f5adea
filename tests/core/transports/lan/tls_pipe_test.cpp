// The TLS pipe against Asio's own TLS stream over loopback: bytes cross
// whole both ways, a read takes every record already in hand at once, and
// the end of the stream reads as Asio's stream reports it; large reads and
// writes, whose records the pipe's lane opens and seals, end where the body
// ends, also when the peer sends no more until it is answered, and can be
// given up midway.
#include "transports/lan/tls_pipe.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <numeric>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/this_coro.hpp>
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

struct TlsPipeRig {
  asio::io_context io;
  std::shared_ptr<ssl::context> server_ctx;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  TlsPipeRig() {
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
  TlsPipeRig rig;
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

// Runs `peer` on a thread of its own against a pipe that `serve` drives.
void pair_with(const std::function<void(ssl::stream<tcp::socket>&)>& peer,
               const std::function<asio::awaitable<void>(TlsPipe&)>& serve,
               const std::function<void(ssl::context&)>& set_up_server = {}) {
  TlsPipeRig rig;
  if (set_up_server) set_up_server(*rig.server_ctx);
  const auto port = rig.acceptor.local_endpoint().port();
  std::thread peer_thread([&] {
    asio::io_context io;
    ssl::context ctx(ssl::context::tls_client);
    ctx.set_verify_mode(ssl::verify_none);
    ssl::stream<tcp::socket> tls(io, ctx);
    tls.lowest_layer().connect({asio::ip::address_v4::loopback(), port});
    // A pipe that never answers fails the peer's reads rather than hanging the test.
    const timeval limit{30, 0};
    ::setsockopt(tls.lowest_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    tls.handshake(ssl::stream_base::client);
    peer(tls);
  });
  bool served = false;
  auto body = [&]() -> asio::awaitable<void> {
    tcp::socket s = co_await rig.acceptor.async_accept(asio::use_awaitable);
    TlsPipe pipe(std::move(s), *rig.server_ctx);
    auto [hs] = co_await pipe.handshake(ssl::stream_base::server);
    EXPECT_FALSE(hs) << hs.message();
    co_await serve(pipe);
    served = true;
  };
  asio::co_spawn(rig.io, body(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  rig.io.run_for(std::chrono::seconds(30));  // a bound on a hang, not a timing
  EXPECT_TRUE(served) << "the pipe's side did not finish";
  peer_thread.join();
}

TEST(TlsPipe, ALargeReadEndsWhereItsBytesEndWhateverComesAfter) {
  const auto body = pattern();
  struct Case {
    const char* name;
    std::size_t send;  // of the body, before the peer waits or ends
    enum { WaitsForAnswer, CloseAlert, Cut } then;
    error_code end;
  };
  const Case cases[] = {
      // The peer sends nothing more until it is answered: a read that asked
      // the socket for more than the body would wait for ever.
      {"the peer waits for the answer", kBody, Case::WaitsForAnswer, {}},
      {"the peer ends with its close alert midway", kBody / 2, Case::CloseAlert, asio::error::eof},
      {"the peer's connection breaks midway", kBody / 2, Case::Cut, ssl::error::stream_truncated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> answer;
    pair_with(
        [&](ssl::stream<tcp::socket>& tls) {
          // Writes of uneven sizes, so records and reads never line up.
          std::size_t at = 0;
          for (std::size_t step = 1; at < c.send; step = step * 7 % 300'007 + 1) {
            const std::size_t n = std::min(step, c.send - at);
            asio::write(tls, asio::buffer(body.data() + at, n));
            at += n;
          }
          error_code ec;
          if (c.then == Case::WaitsForAnswer) {
            answer.resize(2);
            asio::read(tls, asio::buffer(answer), ec);
            EXPECT_FALSE(ec) << ec.message();
          } else if (c.then == Case::CloseAlert) {
            ::SSL_set_shutdown(tls.native_handle(), SSL_RECEIVED_SHUTDOWN);
            tls.shutdown(ec);
          }
          tls.lowest_layer().close(ec);
        },
        [&](TlsPipe& pipe) -> asio::awaitable<void> {
          std::vector<std::uint8_t> got(kBody);
          std::size_t progressed = 0;
          auto [ec, n] = co_await pipe.read(asio::buffer(got), [&] { ++progressed; });
          EXPECT_EQ(ec, c.end) << ec.message();
          EXPECT_EQ(n, c.send);
          EXPECT_TRUE(std::equal(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(n), body.begin()));
          EXPECT_GT(progressed, 0u);
          if (c.then == Case::WaitsForAnswer) {
            const std::uint8_t ok[] = {'o', 'k'};
            auto [wec, w] = co_await pipe.write(asio::buffer(ok));
            EXPECT_FALSE(wec) << wec.message();
          }
        });
    if (c.then == Case::WaitsForAnswer) EXPECT_EQ(std::string(answer.begin(), answer.end()), "ok");
  }
}

TEST(TlsPipe, AReadGivenUpMidwayLetsThePipeGo) {
  // The peer sends a quarter of what the pipe waits for and then nothing;
  // the pipe's task gives the read up while its lane has records in hand,
  // and the pipe goes right after (the lane must be done with its buffers).
  using namespace asio::experimental::awaitable_operators;
  const auto body = pattern();
  std::promise<void> given_up;
  pair_with(
      [&](ssl::stream<tcp::socket>& tls) {
        asio::write(tls, asio::buffer(body.data(), kBody / 4));
        given_up.get_future().wait();
        error_code ec;
        tls.lowest_layer().close(ec);
      },
      [&](TlsPipe& pipe) -> asio::awaitable<void> {
        std::vector<std::uint8_t> got(kBody);
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
        auto read = pipe.read(asio::buffer(got));
        auto limit = timer.async_wait(asio::as_tuple(asio::use_awaitable));
        auto first = co_await (std::move(read) || std::move(limit));
        EXPECT_EQ(first.index(), 1u);
        given_up.set_value();
      });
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

// Holds the first record the pipe's lane seals or opens until the test lets
// it go: OpenSSL reports each record on the thread that handles it.
struct LaneStall {
  std::thread::id runtime;
  std::atomic<bool> armed{true};
  std::atomic<bool> stalled{false};
  std::atomic<bool> timed_out{false};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
};

void stall_the_lane(int, int, int, const void*, std::size_t, SSL*, void* arg) {
  auto* s = static_cast<LaneStall*>(arg);
  if (std::this_thread::get_id() == s->runtime || !s->armed.exchange(false)) return;
  s->stalled = true;
  if (s->released.wait_for(std::chrono::seconds(5)) != std::future_status::ready) s->timed_out = true;
}

TEST(TlsPipe, TheRuntimeRunsOtherTasksWhileTheLaneWorks) {
  // One runtime thread: a read or write that waited for its lane on it
  // would stop every other task of that runtime until the lane is through.
  // Here the lane is held until another task has run for a while.
  const auto body = pattern();
  for (const bool reading : {true, false}) {
    SCOPED_TRACE(reading ? "a large read" : "a large write");
    LaneStall stall;
    stall.runtime = std::this_thread::get_id();
    std::vector<std::uint8_t> echoed;
    bool over = false;
    pair_with(
        [&](ssl::stream<tcp::socket>& tls) {
          error_code ec;
          if (reading) {
            asio::write(tls, asio::buffer(body));
            std::uint8_t ok[2];
            asio::read(tls, asio::buffer(ok), ec);
          } else {
            echoed.resize(body.size());
            asio::read(tls, asio::buffer(echoed), ec);
          }
          EXPECT_FALSE(ec) << ec.message();
          tls.lowest_layer().close(ec);
        },
        [&](TlsPipe& pipe) -> asio::awaitable<void> {
          const auto ex = co_await asio::this_coro::executor;
          asio::co_spawn(
              ex,
              [ex, &stall, &over]() -> asio::awaitable<void> {
                asio::steady_timer tick(ex);
                std::optional<std::chrono::steady_clock::time_point> since;
                for (int i = 0; i < 4000 && !over; ++i) {
                  tick.expires_after(std::chrono::milliseconds(5));
                  co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
                  if (!stall.stalled) continue;
                  const auto now = std::chrono::steady_clock::now();
                  if (!since) since = now;
                  if (now - *since < std::chrono::milliseconds(50)) continue;
                  stall.release.set_value();
                  co_return;
                }
              },
              asio::detached);
          if (reading) {
            std::vector<std::uint8_t> got(kBody);
            auto [ec, n] = co_await pipe.read(asio::buffer(got));
            EXPECT_FALSE(ec) << ec.message();
            EXPECT_TRUE(n == kBody && got == body);
            const std::uint8_t ok[] = {'o', 'k'};
            co_await pipe.write(asio::buffer(ok));
          } else {
            auto [ec, n] = co_await pipe.write(asio::buffer(body));
            EXPECT_FALSE(ec) << ec.message();
            EXPECT_EQ(n, kBody);
          }
          over = true;
        },
        [&](ssl::context& ctx) {
          ::SSL_CTX_set_msg_callback(ctx.native_handle(), stall_the_lane);
          ::SSL_CTX_set_msg_callback_arg(ctx.native_handle(), &stall);
        });
    EXPECT_TRUE(stall.stalled) << "the lane never handled a record";
    EXPECT_FALSE(stall.timed_out) << "no other task ran while the lane was held";
    if (!reading) EXPECT_TRUE(echoed == body);
  }
}

TEST(TlsPipe, AReadOrWriteGivenUpWhileItsLaneIsHeldLeavesTheRuntimeFree) {
  // One runtime thread, and the lane held inside a record: the operation is
  // given up meanwhile. Waiting for the lane there (as a destructor would)
  // stops every task of the runtime, the one that lets the lane go among them.
  // Given up by a timer, the operation most often hears it in a wait; given
  // up just as a piece came in, it hears it at its next wait, before which
  // nothing may throw while the lane still works on the caller's buffer.
  using namespace asio::experimental::awaitable_operators;
  const auto body = pattern();
  enum class GivenUp { ByATimer, AsAPieceComesIn };
  for (const bool reading : {true, false})
    for (const GivenUp how : {GivenUp::ByATimer, GivenUp::AsAPieceComesIn}) {
      SCOPED_TRACE(reading ? "a large read" : "a large write");
      SCOPED_TRACE(how == GivenUp::ByATimer ? "given up by a timer" : "given up as a piece comes in");
      LaneStall stall;
      stall.runtime = std::this_thread::get_id();
      std::promise<void> over;
      std::shared_future<void> is_over = over.get_future().share();
      std::optional<error_code> ended;
      bool threw = false;
      pair_with(
          [&](ssl::stream<tcp::socket>& tls) {
            error_code ec;
            if (reading) {
              asio::write(tls, asio::buffer(body), ec);
            } else {
              std::vector<std::uint8_t> sink(kBody);
              asio::read(tls, asio::buffer(sink), ec);
            }
            is_over.wait_for(std::chrono::seconds(30));
            tls.lowest_layer().close(ec);
          },
          [&](TlsPipe& pipe) -> asio::awaitable<void> {
            const auto ex = co_await asio::this_coro::executor;
            asio::co_spawn(
                ex,
                [ex, &stall]() -> asio::awaitable<void> {
                  asio::steady_timer tick(ex);
                  std::optional<std::chrono::steady_clock::time_point> since;
                  for (int i = 0; i < 4000; ++i) {
                    tick.expires_after(std::chrono::milliseconds(5));
                    co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
                    if (!stall.stalled) continue;
                    const auto now = std::chrono::steady_clock::now();
                    if (!since) since = now;
                    // Well after the operation below was given up.
                    if (now - *since < std::chrono::milliseconds(300)) continue;
                    stall.release.set_value();
                    co_return;
                  }
                },
                asio::detached);
            std::vector<std::uint8_t> got(kBody);
            if (how == GivenUp::ByATimer) {
              asio::steady_timer limit(ex, std::chrono::milliseconds(50));
              auto op = reading ? pipe.read(asio::buffer(got)) : pipe.write(asio::buffer(body));
              auto first = co_await (std::move(op) || limit.async_wait(asio::as_tuple(asio::use_awaitable)));
              if (first.index() == 0) ended = std::get<0>(std::get<0>(first));
            } else {
              asio::cancellation_signal cancel;
              bool sent = false;
              auto progress = [&] {
                if (sent) return;
                // The lane reaches its first record without the runtime.
                for (int i = 0; i < 5000 && !stall.stalled; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                sent = true;
                cancel.emit(asio::cancellation_type::terminal);
              };
              auto op = reading ? pipe.read(asio::buffer(got), progress) : pipe.write(asio::buffer(body), progress);
              auto [e, result] = co_await asio::co_spawn(
                  ex, std::move(op), asio::bind_cancellation_slot(cancel.slot(), asio::as_tuple(asio::use_awaitable)));
              threw = e != nullptr;
              if (!e) ended = std::get<0>(result);
              EXPECT_TRUE(sent) << "no piece came in";
            }
            over.set_value();
          },
          [&](ssl::context& ctx) {
            ::SSL_CTX_set_msg_callback(ctx.native_handle(), stall_the_lane);
            ::SSL_CTX_set_msg_callback_arg(ctx.native_handle(), &stall);
          });
      EXPECT_TRUE(stall.stalled) << "the lane never handled a record";
      EXPECT_FALSE(threw) << "a given-up operation ends with an error, not an exception";
      if (how == GivenUp::ByATimer) {
        EXPECT_FALSE(ended) << "the operation was not given up";
      } else {
        EXPECT_EQ(ended, error_code(asio::error::operation_aborted));
      }
      EXPECT_FALSE(stall.timed_out) << "the runtime stood still while the given-up operation waited for its lane";
    }
}

}  // namespace
}  // namespace pn::transports::lan

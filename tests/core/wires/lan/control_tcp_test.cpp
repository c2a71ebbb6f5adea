/*
 * Checks how control messages are cut out of a TCP byte stream, first on the bare line assembler
 * and then on whole connections over loopback sockets. In the connection tests the receives run on
 * the IoThread's context while the test thread writes raw bytes to the peer socket and waits on
 * futures. Bytes read but not yet returned stay with the connection, so the result of a receive or
 * of take_unread depends on the calls before it. Messages are compared by their JSON text.
 */
#include "wires/lan/control_tcp.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>

#include "core/transports/lan/io_thread.hpp"
#include "platform/clock/clock.hpp"

namespace pn::wires::lan {
namespace {

using namespace std::chrono_literals;
using tcp = boost::asio::ip::tcp;
namespace asio = boost::asio;

// Written exactly as to_json prints it, without spaces and with type first, so a parsed message
// can be compared with the input directly.
constexpr std::string_view kPause = R"({"type":"pause","sessionId":"0f1e2d3c4b5a69788796a5b4c3d2e1f0"})";

struct Pair {
  std::shared_ptr<LanControlConn> conn;
  tcp::socket peer;
};

// Port 0 lets the system pick a free port. The blocking connect can come before accept on one
// thread because the acceptor is already listening and the kernel completes the handshake from its
// backlog.
Pair connected(test::IoThread& io, std::optional<std::string> first_line = std::nullopt) {
  tcp::acceptor acceptor(io.context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket ours(io.context());
  ours.connect(acceptor.local_endpoint());
  tcp::socket peer = acceptor.accept();
  return Pair{std::make_shared<LanControlConn>(std::move(ours), std::move(first_line), std::nullopt),
              std::move(peer)};
}

TEST(LineAssembler, CapAndCarriageReturns) {
  struct Case {
    std::string bytes;
    std::optional<std::string> line;  // none: the cap ends it
  };
  // One carriage return before the newline is dropped, but it counts towards the cap while it is
  // being read. So kMaxControlLine - 1 characters plus "\r" just fit, while kMaxControlLine
  // characters plus "\r" fail, although the line without it would fit. The newline itself is not
  // counted.
  const std::vector<Case> cases = {
      {"abc\n", "abc"},
      {"abc\r\n", "abc"},
      {"\r\r\n", "\r"},
      {std::string(kMaxControlLine, 'x') + "\n", std::string(kMaxControlLine, 'x')},
      {std::string(kMaxControlLine - 1, 'x') + "\r\n", std::string(kMaxControlLine - 1, 'x')},
      {std::string(kMaxControlLine, 'x') + "\r\n", std::nullopt},
      {std::string(kMaxControlLine + 1, 'x') + "\n", std::nullopt},
  };
  for (const auto& c : cases) {
    LineAssembler a;
    // The outer optional stays empty if the bytes run out with neither a full line nor an
    // overflow, which the ASSERT_TRUE below reports as a failure of its own.
    std::optional<Result<std::string>> got;
    for (char b : c.bytes) {
      const auto step = a.push(b);
      if (step == LineAssembler::Step::Complete) {
        got = a.take_line();
        break;
      }
      if (step == LineAssembler::Step::TooLong) {
        got = Result<std::string>(fail(line_too_long()));
        break;
      }
    }
    ASSERT_TRUE(got) << c.bytes.size();
    if (c.line) {
      ASSERT_TRUE(*got) << c.bytes.size();
      EXPECT_EQ(**got, *c.line);
    } else {
      ASSERT_FALSE(*got) << c.bytes.size();
      EXPECT_EQ(got->error().message(), "control line exceeds 262144 bytes before newline");
    }
  }
}

TEST(LanControlConn, ACancelledReceiveKeepsTheHalfLineItRead) {
  test::IoThread io;
  auto [conn, peer] = connected(io);
  auto clock = std::make_shared<ManualClock>();
  auto bounded = [](std::shared_ptr<LanControlConn> c, std::shared_ptr<ManualClock> k) -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    // The || operator cancels whichever side loses and waits for it to finish, so the receive has
    // fully stopped before the next one starts. Index 0 means that the receive won.
    auto r = co_await (c->recv() || k->sleep_for(1s));
    co_return r.index() == 0;
  };
  asio::write(peer, asio::buffer(kPause.substr(0, 20)));
  auto first = io.start(bounded(conn, clock));
  // The clock may move only once the sleep is registered. An earlier advance would be missed, and
  // first.get() would then wait for ever.
  clock->wait_for_sleepers(1);
  clock->advance(1s);
  EXPECT_FALSE(first.get());  // the limit came first

  // Only the rest of the line is sent, so the message parses only if the first 20 bytes survived
  // the cancelled receive.
  asio::write(peer, asio::buffer(std::string(kPause.substr(20)) + "\n"));
  auto second = io.start(conn->recv()).get();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second->to_json(), kPause);
}

TEST(LanControlConn, AGivenFirstLineComesBeforeTheStreamAndOnlyOnce) {
  test::IoThread io;
  const std::string resume = R"({"type":"resume","sessionId":"0f1e2d3c4b5a69788796a5b4c3d2e1f0"})";
  auto [conn, peer] = connected(io, resume);
  asio::write(peer, asio::buffer(std::string(kPause) + "\n"));
  // Closing just the sending side lets the bytes already written arrive before the end of stream,
  // so the close shows up on the third receive and not earlier.
  peer.shutdown(tcp::socket::shutdown_send);
  auto a = io.start(conn->recv()).get();
  auto b = io.start(conn->recv()).get();
  auto c = io.start(conn->recv()).get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a->to_json(), resume);
  EXPECT_EQ(*b->to_json(), kPause);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "control stream closed by peer");
  EXPECT_TRUE(conn->is_lan());
  EXPECT_FALSE(conn->is_ble() || conn->is_sealed());
}

TEST(LanControlConn, HandsOverTheWholeLinesItReadAndKeepsTheHalfLine) {
  test::IoThread io;
  const std::string resume = R"({"type":"resume","sessionId":"0f1e2d3c4b5a69788796a5b4c3d2e1f0"})";
  const std::string cancel = R"({"type":"cancel","sessionId":"0f1e2d3c4b5a69788796a5b4c3d2e1f0"})";
  auto [conn, peer] = connected(io, std::string(kPause));
  auto waiting = io.start(conn->recv());
  auto first = waiting.get();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first->to_json(), kPause);
  EXPECT_TRUE(conn->take_unread().empty());
  auto running = io.start(conn->recv());
  // One write carries three lines and the start of a fourth. The waiting receive returns the
  // first, and the rest stays buffered in the connection.
  asio::write(peer, asio::buffer(resume + "\n" + std::string(kPause) + "\n" + cancel + "\n" + "{\"type\":"));
  auto second = running.get();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second->to_json(), resume);

  // The lines read along with it come over in order; the half line stays.
  const auto unread = conn->take_unread();
  ASSERT_EQ(unread.size(), 2u);
  EXPECT_EQ(*unread[0].to_json(), kPause);
  EXPECT_EQ(*unread[1].to_json(), cancel);
  EXPECT_TRUE(conn->take_unread().empty());
  // Completes the "{"type":" left in the buffer into a full pause message, which shows that
  // take_unread did not disturb it.
  asio::write(peer, asio::buffer(std::string(R"("pause","sessionId":"0f1e2d3c4b5a69788796a5b4c3d2e1f0"})") + "\n"));
  auto third = io.start(conn->recv()).get();
  ASSERT_TRUE(third);
  EXPECT_EQ(*third->to_json(), kPause);
}

TEST(LanControlConn, AConnectionMadeWithALongerCapTakesLinesUpToItAndNoMore) {
  test::IoThread io;
  constexpr std::size_t kCap = kMaxControlLine + 1000;
  tcp::acceptor acceptor(io.context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket ours(io.context());
  ours.connect(acceptor.local_endpoint());
  tcp::socket peer = acceptor.accept();
  auto conn = std::make_shared<LanControlConn>(std::move(ours), std::nullopt, std::nullopt, kCap);
  // Pads with spaces just before the closing brace, so the line has exactly the wanted size and
  // still parses to the same message as kPause.
  auto padded = [](std::size_t size) {
    std::string line(kPause);
    line.insert(line.size() - 1, size - line.size(), ' ');
    return line;
  };
  // Both receives wait on the reader lock in turn while the lines go out.
  auto first = io.start(conn->recv());
  auto second = io.start(conn->recv());
  // The two lines come to over 500,000 bytes, and this write blocks until the socket has taken
  // them all. The receives must therefore already be running to drain it.
  asio::write(peer, asio::buffer(padded(kCap) + "\n" + padded(kCap + 1) + "\n"));
  auto taken = first.get();
  ASSERT_TRUE(taken) << taken.error().display();
  EXPECT_EQ(*taken->to_json(), kPause);
  auto refused = second.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Protocol);
  // The message names this connection's own cap, not the default one.
  EXPECT_EQ(refused.error().message(), fmt::format("control line exceeds {} bytes before newline", kCap));
}

}  // namespace
}  // namespace pn::wires::lan

#include "wires/lan_discovery/socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "domain/crypto/primitives.hpp"

namespace pn::lan_discovery {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Loopback only: the group is joined on lo, never on a real interface.
struct LoopbackSource final : LocalAddrSource {
  std::optional<asio::ip::address_v4> lan_ipv4() override { return asio::ip::address_v4::loopback(); }
};

std::uint16_t free_udp_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

void send_plain(std::uint16_t port, const std::string& text) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::close(fd);
}

// One context for the whole test, outliving the sockets: the port's reading
// thread may still hold a waiter bound to it until the sockets are gone.
asio::io_context* g_ctx = nullptr;

Result<std::optional<Datagram>> recv_once(DiscoverySocket& s, std::chrono::milliseconds t) {
  auto f = asio::co_spawn(*g_ctx, s.recv_timeout(t), asio::use_future);
  g_ctx->restart();
  g_ctx->run();
  return f.get();
}

// Real sockets, so the waits here are real: each bounded by a system clock
// time-out that only matters when the test fails.
TEST(DiscoverySocket, EveryReaderOfAPortGetsEachUnicastDatagram) {
  asio::io_context ctx;
  g_ctx = &ctx;
  const auto port = free_udp_port();
  auto clock = system_clock();
  auto src = std::make_shared<LoopbackSource>();
  auto a = DiscoverySocket::open(port, src, clock, true);
  ASSERT_TRUE(a) << a.error().display();
  auto b = DiscoverySocket::open(port, src, clock, true);
  ASSERT_TRUE(b) << b.error().display();

  send_plain(port, "one");
  for (auto* s : {a->get(), b->get()}) {
    auto got = recv_once(*s, 5s);
    ASSERT_TRUE(got) << got.error().display();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(std::string((*got)->bytes.begin(), (*got)->bytes.end()), "one");
    EXPECT_EQ((*got)->from.address().to_string(), "127.0.0.1");
  }
  // Nothing more: a time-out answers none.
  auto none = recv_once(**a, 20ms);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  // A unicast send leaves from the interface's own socket and reaches the
  // port's readers, the sender's own included.
  ASSERT_TRUE((*a)->send_unicast(pn::crypto::as_bytes("two"), asio::ip::make_address("127.0.0.1")));
  for (auto* s : {b->get(), a->get()}) {
    auto got = recv_once(*s, 5s);
    ASSERT_TRUE(got && got->has_value());
    EXPECT_EQ(std::string((*got)->bytes.begin(), (*got)->bytes.end()), "two");
    EXPECT_NE((*got)->from.port(), port);
  }

  // After a re-creation the readers still hear the port.
  ASSERT_TRUE((*b)->recreate());
  send_plain(port, "three");
  auto after = recv_once(**a, 5s);
  ASSERT_TRUE(after && after->has_value());
  EXPECT_EQ(std::string((*after)->bytes.begin(), (*after)->bytes.end()), "three");
}

}  // namespace
}  // namespace pn::lan_discovery

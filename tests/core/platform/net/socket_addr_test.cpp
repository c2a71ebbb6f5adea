// The "host:port" reader at its edges, with and without IPv6 zones, and the
// writer whose texts it reads back.
#include <gtest/gtest.h>

#include <net/if.h>

#include "platform/net/socket_addr.hpp"

namespace pn::platform::net {
namespace {

TEST(SocketAddr, TheFormsReadAndTheEdgesRefused) {
  const struct {
    const char* text;
    const char* address;  // nullptr: refused
    unsigned port;
  } cases[] = {
      {"192.168.1.20:53319", "192.168.1.20", 53319},
      {"10.0.0.7:0", "10.0.0.7", 0},
      {"1.2.3.4:65535", "1.2.3.4", 65535},
      {"1.2.3.4:00080", "1.2.3.4", 80},  // five digits, leading zeros
      {"[::1]:1", "::1", 1},
      {"[fe80::1]:53318", "fe80::1", 53318},
      {"[::ffff:1.2.3.4]:5", "::ffff:1.2.3.4", 5},
      // A bare IPv6 address: its last group could be the port.
      {"::1:53318", nullptr, 0},
      {"fe80::1", nullptr, 0},
      // No port, an empty one, too large, too long, not digits.
      {"1.2.3.4", nullptr, 0},
      {"1.2.3.4:", nullptr, 0},
      {"1.2.3.4:65536", nullptr, 0},
      {"1.2.3.4:000080", nullptr, 0},
      {"1.2.3.4:+80", nullptr, 0},
      {"1.2.3.4:-1", nullptr, 0},
      {"1.2.3.4: 80", nullptr, 0},
      {"1.2.3.4:8a", nullptr, 0},
      {"1.2.3.4:80\n", nullptr, 0},
      {"[::1]", nullptr, 0},
      {"[::1]:", nullptr, 0},
      {"[::1]5", nullptr, 0},
      {"[::1", nullptr, 0},
      // Brackets only around IPv6; no host names, no empty host.
      {"[1.2.3.4]:5", nullptr, 0},
      {"host:80", nullptr, 0},
      {"localhost:80", nullptr, 0},
      {":80", nullptr, 0},
      {"[]:80", nullptr, 0},
      {"", nullptr, 0},
      {" 1.2.3.4:80", nullptr, 0},
  };
  for (const auto& c : cases) {
    for (Zones zones : {Zones::Refused, Zones::Allowed}) {
      SCOPED_TRACE(std::string(c.text) + (zones == Zones::Allowed ? " (zones allowed)" : ""));
      const auto got = parse_socket_addr(c.text, zones);
      ASSERT_EQ(got.has_value(), c.address != nullptr);
      if (!got) continue;
      EXPECT_EQ(got->address().to_string(), c.address);
      EXPECT_EQ(got->port(), c.port);
    }
  }
}

TEST(SocketAddr, AZoneIsReadOnlyWhereTheCallerAllowsOne) {
  const auto lo = if_nametoindex("lo");
  ASSERT_NE(lo, 0u);
  const auto with_zone = parse_socket_addr("[fe80::1%lo]:5", Zones::Allowed);
  ASSERT_TRUE(with_zone);
  EXPECT_EQ(with_zone->address().to_v6().scope_id(), lo);
  EXPECT_EQ(with_zone->port(), 5);
  // Refused whether or not the interface exists.
  EXPECT_FALSE(parse_socket_addr("[fe80::1%lo]:5", Zones::Refused));
  EXPECT_FALSE(parse_socket_addr("[fe80::1%nosuchif9]:5", Zones::Refused));
  // A zone never makes a bare IPv6 address readable.
  EXPECT_FALSE(parse_socket_addr("fe80::1%lo:5", Zones::Allowed));
}

TEST(SocketAddr, TheWrittenFormReadsBackAsTheSameAddress) {
  using boost::asio::ip::make_address;
  const auto lo = if_nametoindex("lo");
  ASSERT_NE(lo, 0u);
  auto scoped = make_address("fe80::1").to_v6();
  scoped.scope_id(lo);
  const struct {
    boost::asio::ip::address ip;
    unsigned short port;
    const char* text;
  } cases[] = {
      {make_address("192.168.1.20"), 53319, "192.168.1.20:53319"},
      {make_address("10.0.0.7"), 0, "10.0.0.7:0"},
      {make_address("1.2.3.4"), 65535, "1.2.3.4:65535"},
      {make_address("fd00::2"), 53318, "[fd00::2]:53318"},
      {make_address("::"), 1, "[::]:1"},
      {make_address("::ffff:1.2.3.4"), 5, "[::ffff:1.2.3.4]:5"},
      {scoped, 53318, "[fe80::1%lo]:53318"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const boost::asio::ip::tcp::endpoint at(c.ip, c.port);
    EXPECT_EQ(socket_addr_text(at), c.text);
    EXPECT_EQ(parse_socket_addr(socket_addr_text(at), Zones::Allowed), at);
  }
}

}  // namespace
}  // namespace pn::platform::net

#include "session/receive_drivers/driver_hosts.hpp"

#include <gtest/gtest.h>

#include "platform/net/socket_addr.hpp"

namespace pn::receive_drivers {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;

// A receiver bound to one address offers exactly that address, in the
// host:port form every reader takes (IPv6 in brackets).
TEST(LocalLanCandidates, ABoundAddressIsOfferedInHostPortForm) {
  const struct {
    std::string ip;
    std::uint16_t port;
    std::string text;
  } cases[] = {
      {"192.168.1.5", 53318, "192.168.1.5:53318"},
      {"127.0.0.1", 9, "127.0.0.1:9"},
      {"fd00::2", 53318, "[fd00::2]:53318"},
      {"::1", 65535, "[::1]:65535"},
      {"2001:db8::53", 5, "[2001:db8::53]:5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    const tcp::endpoint bound(make_address(c.ip), c.port);
    const auto got = local_lan_candidates(bound);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, "lan-host");
    EXPECT_EQ(got[0].addr, c.text);
    EXPECT_EQ(platform::net::parse_socket_addr(got[0].addr), bound);
  }
}

}  // namespace
}  // namespace pn::receive_drivers

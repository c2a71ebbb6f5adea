#include "platform/net_bind/net_bind.hpp"

#include <gtest/gtest.h>

namespace pn::net_bind {
namespace {

using boost::asio::ip::make_address;

TEST(NetBind, VirtualAndLoopbackInterfacesAreDenied) {
  struct Case {
    const char* name;
    bool loopback;
    bool denied;
  };
  for (const auto& c : std::vector<Case>{{"docker0", false, true},
                                         {"veth12ab", false, true},
                                         {"virbr0", false, true},
                                         {"br-1f2e", false, true},
                                         {"tun0", false, true},
                                         {"TAP3", false, true},
                                         {"lo", true, true},
                                         {"eth0", false, false},
                                         {"wlp2s0", false, false},
                                         {"enp0s31f6", false, false}})
    EXPECT_EQ(is_denied_interface(c.name, c.loopback), c.denied) << c.name;

  const auto set = build_deny_set({{"docker0", false, make_address("172.17.0.1")},
                                   {"lo", true, make_address("127.0.0.1")},
                                   {"lo", true, make_address("::1")},
                                   {"eth0", false, make_address("192.168.1.20")}});
  EXPECT_EQ(set, (std::set<boost::asio::ip::address>{make_address("172.17.0.1")}));
  EXPECT_FALSE(usable_lan_ipv4(make_address("172.17.0.1"), set));
  EXPECT_EQ(usable_lan_ipv4(make_address("192.168.1.20"), set), make_address("192.168.1.20").to_v4());
}

TEST(NetBind, OnlyPrivateOrOtherIpv4IsUsable) {
  const std::set<boost::asio::ip::address> none;
  struct Case {
    const char* ip;
    bool usable;
    int cls;
  };
  for (const auto& c : std::vector<Case>{{"10.1.2.3", true, 4},
                                         {"172.16.0.1", true, 4},
                                         {"172.32.0.1", true, 5},
                                         {"192.168.0.1", true, 4},
                                         {"8.8.8.8", true, 5},
                                         {"127.0.0.1", false, 0},
                                         {"169.254.1.1", false, 1},
                                         {"100.64.0.1", false, 3},
                                         {"100.128.0.1", true, 5},
                                         {"0.0.0.0", false, 5},
                                         {"fe80::1", false, 1},
                                         {"fd12::1", false, 2},
                                         {"::1", false, 0}}) {
    EXPECT_EQ(usable_lan_ipv4(make_address(c.ip), none).has_value(), c.usable) << c.ip;
    EXPECT_EQ(classify_ip(make_address(c.ip)), c.cls) << c.ip;
  }
}

}  // namespace
}  // namespace pn::net_bind

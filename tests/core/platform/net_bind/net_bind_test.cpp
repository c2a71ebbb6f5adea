/*
 * Checks which network interfaces and addresses count as usable on a LAN, and that a dial can be
 * tied to one interface. Tables of names and addresses go in first. The set built from denied
 * interfaces is then handed to the address check, which refuses an address either for being in
 * that set or for its own range. The dial test uses the machine's real loopback interface and
 * drives its io_context by hand until the coroutine reports a result.
 */
#include "platform/net_bind/net_bind.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace pn::net_bind {
namespace {

using boost::asio::ip::make_address;

TEST(NetBind, VirtualAndLoopbackInterfacesAreDenied) {
  struct Case {
    const char* name;
    bool loopback;
    bool denied;
  };
  // TAP3 shows that the case of a name does not matter, and veth12ab or br-1f2e that a name is
  // matched by how it begins.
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
  // Both loopback addresses stay out of the set although lo is denied. The address check refuses
  // loopback by range, even with an empty set.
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

// A dial bound to one interface: the interface is found by the address it
// holds, a dial bound to it reaches a listener there, and a dial bound to an
// interface that does not exist fails and leaves its socket closed.
TEST(InterfaceDial, TheInterfaceHoldingAnAddressIsTheOneDialsLeaveThrough) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  EXPECT_EQ(interface_holding(asio::ip::address_v4::loopback()), "lo");
  // This address is from a block reserved for documentation, so no interface should hold it.
  EXPECT_EQ(interface_holding(asio::ip::make_address("203.0.113.77")), std::nullopt);

  asio::io_context io;
  // Port 0 lets the kernel pick a free port, which is why the endpoint is read back before
  // dialling.
  tcp::acceptor listener(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const tcp::endpoint at = listener.local_endpoint();
  struct Case {
    const char* interface_name;
    bool connects;
  };
  for (const Case c : {Case{"lo", true}, Case{"pn-nosuch0", false}}) {
    SCOPED_TRACE(c.interface_name);
    tcp::socket socket(io);
    // Empty means the dial has not finished. A plain error_code could not show that, since its
    // default value already means success.
    std::optional<boost::system::error_code> result;
    asio::co_spawn(io, connect_on_interface(socket, at, c.interface_name),
                   [&](std::exception_ptr e, boost::system::error_code ec) {
                     // Rethrown out of run_for, so an exception in the coroutine fails the test
                     // instead of looking like a dial that never ended.
                     if (e) std::rethrow_exception(e);
                     result = ec;
                   });
    // Loopback answers at once; the bound is for a loaded machine.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!result && std::chrono::steady_clock::now() < give_up) {
      // run_for leaves the context stopped once it runs out of work, and a stopped context returns
      // at once until it is restarted.
      io.restart();
      io.run_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(result);
    EXPECT_EQ(!*result, c.connects) << result->message();
    EXPECT_EQ(socket.is_open(), c.connects);
    if (c.connects) {
      tcp::socket accepted(io);
      // The connection is already queued on the listener, so this does not block. Comparing the
      // two ends proves that it came from this socket.
      listener.accept(accepted);
      EXPECT_EQ(accepted.remote_endpoint(), socket.local_endpoint());
    }
  }
}

}  // namespace
}  // namespace pn::net_bind

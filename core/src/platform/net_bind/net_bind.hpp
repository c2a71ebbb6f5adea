#pragma once
// Network binding of LAN sockets: the platform's binder (none is registered
// on Linux today) decides whether a dial makes its own bound socket; and this
// device's LAN IPv4 for discovery: the binder's preferred address when one is
// registered, else the address of the route probe; never a loopback,
// link-local, shared-range or virtual-interface address.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace pn::net_bind {

// A platform's interface binder; no Linux code registers one yet.
class NetBinder {
 public:
  virtual ~NetBinder() = default;
  // Whether LAN dials are to make bound sockets of their own.
  virtual bool binds_sockets() const { return false; }
  virtual void release(std::uint64_t /*token*/) {}
  virtual std::optional<boost::asio::ip::address_v4> preferred_lan_ipv4() { return std::nullopt; }
};

// The slot behind "network binder registry lock"; nullptr clears it.
void set_binder(std::shared_ptr<NetBinder> binder);
std::shared_ptr<NetBinder> registered_binder();

enum class ConnectMode { Plain, Bound };

// Plain without a binder or when it declines; Bound when it asks.
ConnectMode binder_connect_mode();

// Creates a non-blocking socket of the address's family into `socket` and
// connects it to `addr`, once (the dialler resolves names first). On failure
// the socket is closed; dropping the operation before it ends closes it too.
boost::asio::awaitable<boost::system::error_code> bound_connect(boost::asio::ip::tcp::socket& socket,
                                                                boost::asio::ip::tcp::endpoint addr);

// The name of the interface that holds `address`, if any.
std::optional<std::string> interface_holding(const boost::asio::ip::address& address);

// As bound_connect, with the socket bound to the named interface first, so
// that the dial leaves through it whatever the routes say.
boost::asio::awaitable<boost::system::error_code> connect_on_interface(boost::asio::ip::tcp::socket& socket,
                                                                       boost::asio::ip::tcp::endpoint addr,
                                                                       std::string interface_name);

// One interface address as the enumeration lists it.
struct InterfaceAddr {
  std::string name;
  bool loopback = false;
  boost::asio::ip::address addr;
};

// Loopback interfaces and those named like virtual ones (docker*, veth*,
// virbr*, br-*, tun*, tap*).
bool is_denied_interface(const std::string& name, bool loopback);
// Their addresses, except 127/8 and ::1.
std::set<boost::asio::ip::address> build_deny_set(const std::vector<InterfaceAddr>& ifaces);
// Built once per process from getifaddrs.
const std::set<boost::asio::ip::address>& deny_set();

// The address when usable as the LAN IPv4: IPv4, not 0.0.0.0, private or
// other class, not in `denied`.
std::optional<boost::asio::ip::address_v4> usable_lan_ipv4(const boost::asio::ip::address& a,
                                                          const std::set<boost::asio::ip::address>& denied);
std::optional<boost::asio::ip::address_v4> usable_lan_ipv4(const boost::asio::ip::address& a);
std::optional<boost::asio::ip::address_v4> local_lan_ipv4();

// 0 loopback, 1 link-local, 2 IPv6 unique-local, 3 IPv4 shared, 4 IPv4 private, 5 other.
std::uint8_t classify_ip(const boost::asio::ip::address& a);

}  // namespace pn::net_bind

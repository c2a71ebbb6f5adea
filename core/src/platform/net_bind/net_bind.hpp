#pragma once
// This device's LAN IPv4 for discovery: the platform binder's preferred
// address when one is registered, else the address of the route probe; never
// a loopback, link-local, shared-range or virtual-interface address.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>

namespace pn::net_bind {

// A platform's interface binder; no Linux code registers one yet.
class NetBinder {
 public:
  virtual ~NetBinder() = default;
  virtual void release(std::uint64_t token) = 0;
  virtual std::optional<boost::asio::ip::address_v4> preferred_lan_ipv4() = 0;
};

void set_binder(std::shared_ptr<NetBinder> binder);
std::shared_ptr<NetBinder> binder();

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

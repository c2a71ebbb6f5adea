/*
 * Walks the interface list once to pick one IPv4 address for this device, and offers it with the
 * given port as a single "lan-host" candidate.
 */
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <fmt/format.h>

#include "platform/net/lan_address.hpp"
#include "platform/net/socket_addr.hpp"

namespace pn::platform::net {

namespace {
// The mask covers 172.16 to 172.31: for 172.20, 20 & 0xF0 is 16.
bool is_private(const boost::asio::ip::address_v4& a) {
  const auto b = a.to_bytes();
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
}
}  // namespace

std::optional<boost::asio::ip::address_v4> preferred_lan_ipv4() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<boost::asio::ip::address_v4> first, first_private;
  for (auto* it = list; it != nullptr; it = it->ifa_next) {
    // An interface without an address has a null ifa_addr, so that test must come before the
    // family is read.
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    if ((it->ifa_flags & IFF_UP) == 0 || (it->ifa_flags & IFF_LOOPBACK) != 0) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    const boost::asio::ip::address_v4 a(ntohl(sin->sin_addr.s_addr));
    if (a.is_loopback() || a.is_unspecified()) continue;
    if (!first) first = a;
    if (!first_private && is_private(a)) first_private = a;
  }
  ::freeifaddrs(list);
  return first_private ? first_private : first;
}

std::vector<LocalCandidateSource::Candidate> InterfaceCandidateSource::candidates(std::uint16_t port) {
  auto ip = preferred_lan_ipv4();
  if (!ip) return {};
  return {Candidate{socket_addr_text(boost::asio::ip::tcp::endpoint(*ip, port)), "lan-host"}};
}

}  // namespace pn::platform::net

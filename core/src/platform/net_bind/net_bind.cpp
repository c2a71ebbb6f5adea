/*
 * Connects LAN TCP sockets and works out which local IPv4 address this device should use. Both
 * connect coroutines hold a guard that closes the socket unless the connect succeeded. For the
 * address, the registered binder is asked first and the kernel's route choice second, and either
 * answer must pass the address classes and a deny set built from the loopback and virtual
 * interfaces. The binder slot and that deny set are shared by the whole process.
 */
#include "platform/net_bind/net_bind.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <mutex>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "domain/named_mutex.hpp"
#include "obs/log/log.hpp"
#include "platform/posix/unique_fd.hpp"
#include "platform/posix/cloexec.hpp"

namespace pn::net_bind {

namespace asio = boost::asio;

namespace {
Mutex<std::shared_ptr<NetBinder>>& binder_slot() {
  static Mutex<std::shared_ptr<NetBinder>> slot{"network binder registry lock"};
  return slot;
}

// Matched against a lowercased name, so entries must be lowercase. "br-" needs its dash: "br-12ab"
// matches, "br0" does not.
constexpr std::array<std::string_view, 6> kVirtualPrefixes = {"docker", "veth", "virbr", "br-", "tun", "tap"};
}  // namespace

void set_binder(std::shared_ptr<NetBinder> b) { *binder_slot().lock() = std::move(b); }
// Returns a copy of the pointer, so the binder stays alive for the caller even if the slot is
// refilled meanwhile.
std::shared_ptr<NetBinder> registered_binder() { return *binder_slot().lock(); }

ConnectMode binder_connect_mode() {
  auto binder = registered_binder();
  return binder && binder->binds_sockets() ? ConnectMode::Bound : ConnectMode::Plain;
}

namespace {
// Closes the socket unless the connect finished, also when the coroutine
// frame is dropped mid-wait.
struct CloseUnlessConnected {
  // Only a reference, so the caller's socket must outlive the coroutine.
  asio::ip::tcp::socket& socket;
  bool connected = false;
  ~CloseUnlessConnected() {
    if (connected) return;
    boost::system::error_code ignored;
    socket.close(ignored);
  }
};
}  // namespace

asio::awaitable<boost::system::error_code> bound_connect(asio::ip::tcp::socket& socket, asio::ip::tcp::endpoint addr) {
  CloseUnlessConnected guard{socket};
  boost::system::error_code ec;
  socket.open(addr.protocol(), ec);
  if (ec) co_return ec;
  // Has to follow open, which creates the descriptor.
  platform::posix::close_on_exec(socket);
  socket.non_blocking(true, ec);
  if (ec) co_return ec;
  // Asio's connect on an open non-blocking socket is the would-block connect,
  // the writable wait and the read of its outcome.
  auto [cec] = co_await socket.async_connect(addr, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return cec;
  // Disarms the guard; every earlier return leaves it armed and the socket closed.
  guard.connected = true;
  co_return boost::system::error_code{};
}

// Folds ASCII letters by hand, independent of the locale, so "Docker0" is denied like "docker0".
bool is_denied_interface(const std::string& name, bool loopback) {
  if (loopback) return true;
  std::string lower = name;
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (auto p : kVirtualPrefixes)
    if (lower.starts_with(p)) return true;
  return false;
}

std::set<asio::ip::address> build_deny_set(const std::vector<InterfaceAddr>& ifaces) {
  std::set<asio::ip::address> out;
  for (const auto& i : ifaces) {
    if (!is_denied_interface(i.name, i.loopback)) continue;
    if (i.addr.is_v4() && i.addr.to_v4().to_bytes()[0] == 127) continue;
    if (i.addr.is_v6() && i.addr.to_v6() == asio::ip::address_v6::loopback()) continue;
    out.insert(i.addr);
  }
  return out;
}

namespace {
// Every interface address now; nothing (and errno set) when the enumeration fails.
std::optional<std::vector<InterfaceAddr>> interface_addrs() {
  std::vector<InterfaceAddr> list;
  struct ifaddrs* ifs = nullptr;
  if (::getifaddrs(&ifs) != 0) return std::nullopt;
  for (auto* it = ifs; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr) continue;
    InterfaceAddr a{it->ifa_name ? it->ifa_name : "", (it->ifa_flags & IFF_LOOPBACK) != 0, {}};
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      // The kernel stores the address in network byte order, while this constructor takes a
      // host-order integer.
      a.addr = asio::ip::address_v4(ntohl(sin->sin_addr.s_addr));
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      // The scope id keeps equal link-local addresses on different interfaces distinct.
      a.addr = asio::ip::address_v6(b, sin6->sin6_scope_id);
    } else {
      continue;
    }
    list.push_back(std::move(a));
  }
  ::freeifaddrs(ifs);
  return list;
}
}  // namespace

// Enumerates afresh on each call and returns the first match; a failed enumeration also gives
// nothing.
std::optional<std::string> interface_holding(const asio::ip::address& address) {
  auto list = interface_addrs();
  if (!list) return std::nullopt;
  for (const auto& i : *list) {
    // A zone index is not part of the address compared.
    const bool same = i.addr.is_v6() && address.is_v6() ? i.addr.to_v6().to_bytes() == address.to_v6().to_bytes()
                                                         : i.addr == address;
    if (same) return i.name;
  }
  return std::nullopt;
}

asio::awaitable<boost::system::error_code> connect_on_interface(asio::ip::tcp::socket& socket,
                                                                asio::ip::tcp::endpoint addr,
                                                                std::string interface_name) {
  CloseUnlessConnected guard{socket};
  boost::system::error_code ec;
  socket.open(addr.protocol(), ec);
  if (ec) co_return ec;
  platform::posix::close_on_exec(socket);
  // The binding must stand before the connect, which is when the kernel picks the route. errno is
  // captured in the returned code before the guard closes the socket.
  if (::setsockopt(socket.native_handle(), SOL_SOCKET, SO_BINDTODEVICE, interface_name.c_str(),
                   static_cast<socklen_t>(interface_name.size())) != 0)
    co_return boost::system::error_code(errno, boost::system::system_category());
  auto [cec] = co_await socket.async_connect(addr, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return cec;
  guard.connected = true;
  co_return boost::system::error_code{};
}

// The initialiser runs once, on first use. Its result, including the empty set after a failed
// enumeration, stays for the life of the process.
const std::set<asio::ip::address>& deny_set() {
  static const std::set<asio::ip::address> set = [] {
    auto list = interface_addrs();
    if (!list) {
      pn::log::warn("pn::platform::net", {{"error", std::strerror(errno)}},
                    "adapter enumeration failed; deny-set is empty");
      return std::set<asio::ip::address>{};
    }
    return build_deny_set(*list);
  }();
  return set;
}

std::uint8_t classify_ip(const asio::ip::address& a) {
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    if (b[0] == 127) return 0;
    if (b[0] == 169 && b[1] == 254) return 1;
    // The mask keeps the top two bits, so this covers 100.64 to 100.127: 100 & 0xC0 is 64.
    if (b[0] == 100 && (b[1] & 0xC0) == 64) return 3;
    if (b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168)) return 4;
    return 5;
  }
  const auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return classify_ip(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
  if (v6.is_loopback()) return 0;
  const auto b = v6.to_bytes();
  // fe80::/10: the first byte and the top two bits of the second, so fe80 to febf.
  if (b[0] == 0xfe && (b[1] & 0xC0) == 0x80) return 1;
  // fc00::/7: clearing the lowest bit lets both fc and fd match.
  if ((b[0] & 0xFE) == 0xfc) return 2;
  return 5;
}

std::optional<asio::ip::address_v4> usable_lan_ipv4(const asio::ip::address& a,
                                                   const std::set<asio::ip::address>& denied) {
  if (!a.is_v4() || a.to_v4().is_unspecified()) return std::nullopt;
  const auto cls = classify_ip(a);
  // Leaves out loopback, link-local and shared-range addresses before the set is searched.
  if (cls != 4 && cls != 5) return std::nullopt;
  if (denied.contains(a)) return std::nullopt;
  return a.to_v4();
}

std::optional<asio::ip::address_v4> usable_lan_ipv4(const asio::ip::address& a) {
  return usable_lan_ipv4(a, deny_set());
}

// A binder address that fails the filter is not final; the route probe is then tried.
std::optional<asio::ip::address_v4> local_lan_ipv4() {
  if (auto b = registered_binder()) {
    if (auto p = b->preferred_lan_ipv4())
      if (auto u = usable_lan_ipv4(asio::ip::address(*p))) return u;
  }
  // Connecting a UDP socket sends nothing; it only picks the route's source.
  const platform::posix::UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) return std::nullopt;
  const int fd = sock.get();
  std::optional<asio::ip::address_v4> out;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(9);
  ::inet_pton(AF_INET, "192.0.2.1", &dst.sin_addr);
  // Without a route to the destination the connect fails, and the function returns nothing.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    // Reads back the source address the kernel chose. If the route leads through a tunnel such as
    // tun0, the deny set normally refuses it.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0)
      out = usable_lan_ipv4(asio::ip::address(asio::ip::address_v4(ntohl(local.sin_addr.s_addr))));
  }
  return out;
}

}  // namespace pn::net_bind

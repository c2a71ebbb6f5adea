/*
 * Chooses how ICE candidates are gathered: a relay-only configuration goes to `module_gather`, any
 * other to `host_gather`, which builds at most one host candidate from the first local address and
 * a UDP port the system picks. The host path is done before it returns: it reports the candidate,
 * then an empty value as the end mark.
 */
#include "transports/webrtc/gather.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "transports/webrtc/gst_stack.hpp"

namespace pn::transports::webrtc {

namespace {

namespace ip = boost::asio::ip;

// The priority libnice gives a host candidate of component 1 on its first
// address: type preference 126, local preference 65535.
constexpr std::uint32_t kHostPriority = (126u << 24) | (65535u << 8) | 255u;

// Handed out when gathering is already over, so there is nothing to stop.
class Done final : public RtcGathering {
 public:
  void stop() override {}
};

// A port the system hands out on `addr` for UDP, as an agent's host
// candidate takes one; the socket goes again at once.
std::expected<std::uint16_t, std::string> bind_port(const ip::address& addr) {
  // Zeroed, so the port stays 0 and bind picks a free one.
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (addr.is_v4()) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_addr.s_addr = htonl(addr.to_v4().to_uint());
    len = sizeof(sockaddr_in);
  } else {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    const auto b = addr.to_v6().to_bytes();
    std::copy(b.begin(), b.end(), sa->sin6_addr.s6_addr);
    // A link-local IPv6 address needs its scope to say which interface it belongs to.
    sa->sin6_scope_id = addr.to_v6().scope_id();
    len = sizeof(sockaddr_in6);
  }
  const int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(fmt::format("socket: {}", std::strerror(errno)));
  // A placeholder that each branch below replaces, so the socket is closed in one place whatever
  // happened.
  std::expected<std::uint16_t, std::string> out = std::unexpected(std::string());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    out = std::unexpected(fmt::format("bind {}: {}", addr.to_string(), std::strerror(errno)));
  } else if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    out = std::unexpected(fmt::format("getsockname: {}", std::strerror(errno)));
  } else {
    // The port is in network byte order: bytes C3 50 read as 50000.
    out = ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                        : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }
  ::close(fd);
  return out;
}

// Gives the host path the awaitable form of the relay path. `config` is taken by value, so it
// lives in the coroutine's frame while host_gather refers to it.
boost::asio::awaitable<Result<std::unique_ptr<RtcGathering>>> host_now(PeerConfig config, OnGathered on) {
  co_return host_gather(config, std::move(on));
}

}  // namespace

Result<std::unique_ptr<RtcGathering>> host_gather(const PeerConfig& config, OnGathered on_gathered) {
  if (config.policy == IcePolicy::Relay)
    return fail(ErrorKind::Internal, "a relay-only configuration gathers no host candidate");
  // No local address is not an error: only the end mark is reported. A failed bind returns before
  // any callback, end mark included.
  if (!config.local_addresses.empty()) {
    const auto& addr = config.local_addresses.front();
    auto port = bind_port(addr);
    if (!port) return fail(ErrorKind::Transport, "webrtc: no host candidate on {}: {}", addr.to_string(), port.error());
    // Runs inside this call, so the callback must be ready before the caller holds the gathering
    // object.
    on_gathered(fmt::format("candidate:1 1 UDP {} {} {} typ host", kHostPriority, addr.to_string(), *port));
  }
  on_gathered(std::nullopt);
  return std::unique_ptr<RtcGathering>(std::make_unique<Done>());
}

GatherStarter program_gather(std::shared_ptr<Clock> clock, std::chrono::milliseconds wait) {
  // The clock and wait are copied into the closure, so it can be called more than once; only the
  // relay path uses them.
  return [clock, wait](PeerConfig config, OnGathered on) {
    if (config.policy == IcePolicy::Relay) return module_gather(clock, wait, std::move(config), std::move(on));
    return host_now(std::move(config), std::move(on));
  };
}

}  // namespace pn::transports::webrtc

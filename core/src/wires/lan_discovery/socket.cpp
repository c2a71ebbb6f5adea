/*
 * Sends and receives discovery datagrams over UDP multicast and unicast. All discovery sockets on
 * one port share a single receive socket and one thread, which copies each datagram into every
 * live reader's bounded queue; recv_timeout takes from that queue. Multicast leaves through the
 * shared socket, while unicast prefers a separate socket bound to the LAN address. When the
 * network changes, recreate swaps the sockets in place: a shared lock guards their use, an
 * exclusive one the swap, and an eventfd gets the thread out of its poll.
 */
#include "wires/lan_discovery/socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <shared_mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "domain/named_mutex.hpp"
#include "obs/log/log.hpp"
#include "platform/async_runtime/notify.hpp"
#include "platform/thread/os_thread.hpp"

namespace pn::lan_discovery {

namespace asio = boost::asio;
using asio::ip::address_v4;
using asio::ip::udp;

namespace {

constexpr std::string_view kWireTarget = "pn::wire::lan";
// Larger than the biggest UDP payload over IPv4 (65,507 bytes), so such a datagram is not cut
// short.
constexpr std::size_t kMaxDatagram = 65'536;

std::string os_error(int e) { return std::strerror(e); }

// Takes address and port in host order and stores both in network order.
sockaddr_in sockaddr_of(const address_v4& ip, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(ip.to_uint());
  return sa;
}

// Sole owner of a descriptor, with -1 for none. Declaring the moves removes the copies, so two
// owners cannot close the same number.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    // Without this test a self-move would close the descriptor it is meant to keep.
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    // Cleared so that a second reset cannot close a number the kernel has since given to something
    // else.
    fd = -1;
  }
  int release() { return std::exchange(fd, -1); }
};

struct OpenedReceive {
  Fd fd;
  bool joined = false;
  std::string join_error;  // when refused
};

// Opens the port's shared socket in the order the kernel needs: options, bind, then membership.
// With keep_on_refused_join a refused join still yields a usable socket, marked as not joined;
// without it the refusal is an error.
Result<OpenedReceive> open_multicast_socket(std::uint16_t port, const address_v4& group,
                                            const std::optional<address_v4>& iface, bool keep_on_refused_join) {
  // With no interface given, the any address leaves the choice to the kernel.
  const address_v4 ifa = iface.value_or(address_v4::any());
  Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (s.fd < 0) return fail(ErrorKind::Transport, "create udp socket: {}", os_error(errno));
  const int one = 1;
  // Has to precede bind to take effect; it lets other sockets that also set it share the port.
  if (::setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    return fail(ErrorKind::Transport, "set reuse_address: {}", os_error(errno));
  // Bound to the any address so that group datagrams and those sent straight to this host both
  // arrive.
  const sockaddr_in any = sockaddr_of(address_v4::any(), port);
  if (::bind(s.fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0)
    return fail(ErrorKind::Transport, "bind udp {}: {}", port, os_error(errno));

  OpenedReceive out;
  ip_mreq mreq{};
  mreq.imr_multiaddr.s_addr = htonl(group.to_uint());
  mreq.imr_interface.s_addr = htonl(ifa.to_uint());
  in_addr pin{};
  pin.s_addr = htonl(ifa.to_uint());
  if (::setsockopt(s.fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) == 0) {
    out.joined = true;
    // After a good join a failed pin is an error, since multicast could leave by another interface
    // than the one joined.
    if (iface && ::setsockopt(s.fd, IPPROTO_IP, IP_MULTICAST_IF, &pin, sizeof pin) != 0)
      return fail(ErrorKind::Transport, "set multicast send iface {}: {}", ifa.to_string(), os_error(errno));
  } else {
    // Saved at once, because the calls below may overwrite errno.
    const std::string err = os_error(errno);
    if (!keep_on_refused_join)
      return fail(ErrorKind::Transport, "join multicast group on {}: {}", ifa.to_string(), err);
    out.join_error = err;
    pn::log::warn(kWireTarget,
                  "multicast join refused on {} (port {}): {} — keeping the socket, UNICAST-ONLY receive; the join "
                  "is re-attempted on every reopen",
                  ifa.to_string(), port, err);
    if (iface && ::setsockopt(s.fd, IPPROTO_IP, IP_MULTICAST_IF, &pin, sizeof pin) != 0)
      pn::log::warn(kWireTarget, "multicast send-iface pin {} refused after a refused join: {} — ignored",
                    ifa.to_string(), os_error(errno));
  }
  // Puts the socket in blocking mode. The receive thread still does not wait in recvfrom, as it
  // passes MSG_DONTWAIT.
  const int flags = ::fcntl(s.fd, F_GETFL);
  if (flags < 0 || ::fcntl(s.fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
    return fail(ErrorKind::Transport, "set blocking: {}", os_error(errno));
  // Until this move the local owns the descriptor, so each early return above closes it.
  out.fd = std::move(s);
  return out;
}

// Any failure gives an empty Fd rather than an error; send_unicast then falls back to the port's
// shared socket.
Fd open_send_socket(const std::optional<address_v4>& iface) {
  if (!iface) return {};
  Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (s.fd < 0) return {};
  // Port 0 lets the kernel pick a free source port; binding to the address fixes the source IP.
  const sockaddr_in sa = sockaddr_of(*iface, 0);
  if (::bind(s.fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return {};
  return s;
}

Status send_to(int fd, std::span<const std::uint8_t> bytes, const udp::endpoint& to) {
  // Large enough for either family; len records how much of it is in use.
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (to.address().is_v4()) {
    auto sa = sockaddr_of(to.address().to_v4(), to.port());
    std::memcpy(&ss, &sa, sizeof sa);
    len = sizeof sa;
  } else {
    sockaddr_in6 sa6{};
    sa6.sin6_family = AF_INET6;
    sa6.sin6_port = htons(to.port());
    const auto b = to.address().to_v6().to_bytes();
    std::memcpy(&sa6.sin6_addr, b.data(), 16);
    sa6.sin6_scope_id = to.address().to_v6().scope_id();
    std::memcpy(&ss, &sa6, sizeof sa6);
    len = sizeof sa6;
  }
  const auto n = ::sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&ss), len);
  // Carries the bare system text; callers add what was being sent and where.
  if (n < 0) return std::unexpected(PnError(ErrorKind::Transport, os_error(errno)));
  return {};
}

}  // namespace

// One reader's queue.
struct Reader {
  // Filled by the receive thread and emptied by recv_timeout, each under this lock.
  Mutex<std::deque<Datagram>> queue{"discovery reader queue lock"};
  async_runtime::Notify arrived;
};

// The port's one receive socket and the thread that reads it.
class PortDemux {
 public:
  static Result<std::shared_ptr<PortDemux>> acquire(std::uint16_t port, const std::optional<address_v4>& iface,
                                                   bool keep_on_refused_join);
  ~PortDemux();

  void add(const std::shared_ptr<Reader>& r) { readers_.lock()->push_back(r); }
  Status send_multicast(std::span<const std::uint8_t> bytes);
  Status send_unicast_from_port(std::span<const std::uint8_t> bytes, const udp::endpoint& to);
  Status recreate(const std::optional<address_v4>& iface);
  bool empty() const {
    std::shared_lock l(rw_);
    return !fd_.has_value();
  }
  bool joined() const {
    std::shared_lock l(rw_);
    return joined_;
  }

 private:
  // Private, so that acquire is the only way in and a port does not get a second demux while one
  // is alive.
  PortDemux(std::uint16_t port, bool keep) : port_(port), keep_(keep) {}
  void run();
  void dispatch(Datagram d);

  const std::uint16_t port_;
  // Fixed by whoever created the demux; each recreate uses it again.
  const bool keep_;
  const address_v4 group_ = asio::ip::make_address_v4(std::string(kMulticastGroup));
  // Guards fd_, joined_ and generation_. Sends and receives share it, which keeps the descriptor
  // open during a system call; recreate takes it alone.
  mutable std::shared_mutex rw_;
  std::optional<Fd> fd_;  // empty only between a failed re-creation and the next one
  bool joined_ = false;
  // Raised on each recreate. The kernel may reuse a closed number, say 7 for both the old and the
  // new socket, so comparing descriptors would not reveal the swap.
  std::uint64_t generation_ = 0;
  // An eventfd polled beside the socket; a write to it ends a poll that has no time-out.
  Fd wake_;
  std::atomic<bool> stop_{false};
  OsThread thread_;
  // Weak, so a closed discovery socket drops out at the next dispatch without having to
  // unregister.
  Mutex<std::vector<std::weak_ptr<Reader>>> readers_{"discovery readers lock"};
};

namespace {
// One entry per port, held weakly: the demux goes away with its last discovery socket, and an
// expired entry counts as absent until overwritten.
Mutex<std::map<std::uint16_t, std::weak_ptr<PortDemux>>>& demuxes() {
  static Mutex<std::map<std::uint16_t, std::weak_ptr<PortDemux>>> m{"discovery port demux lock"};
  return m;
}
}  // namespace

Result<std::shared_ptr<PortDemux>> PortDemux::acquire(std::uint16_t port, const std::optional<address_v4>& iface,
                                                      bool keep_on_refused_join) {
  // Held to the end, so two threads opening the same port cannot each create a demux.
  auto all = demuxes().lock();
  if (auto it = all->find(port); it != all->end()) {
    if (auto d = it->second.lock()) {
      // An existing socket is reused as it is, and iface is not applied to it. A caller that
      // insists on membership is refused if that socket has none.
      if (!keep_on_refused_join && !d->joined())
        return fail(ErrorKind::Transport, "join multicast group on {}: the port's socket holds no membership",
                    iface.value_or(address_v4::any()).to_string());
      return d;
    }
  }
  auto opened = open_multicast_socket(port, asio::ip::make_address_v4(std::string(kMulticastGroup)), iface,
                                      keep_on_refused_join);
  if (!opened) return fail(opened.error());
  std::shared_ptr<PortDemux> d(new PortDemux(port, keep_on_refused_join));
  d->fd_ = std::move(opened->fd);
  d->joined_ = opened->joined;
  d->wake_ = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (d->wake_.fd < 0) return fail(ErrorKind::Transport, "create udp socket: eventfd: {}", os_error(errno));
  // The thread gets a raw pointer because an owning one would keep the demux alive forever. It
  // stays valid since the destructor joins the thread.
  PortDemux* raw = d.get();
  // Started after the descriptors are in place, because run() uses them at once.
  auto t = spawn_os_thread("pn-disc-recv", [raw] { raw->run(); });
  if (!t) return fail(t.error());
  d->thread_ = std::move(*t);
  (*all)[port] = d;
  return d;
}

PortDemux::~PortDemux() {
  // The order matters: set the flag, wake the poll, then join. Without the wake the thread could
  // sleep in poll for good. Joining here also keeps the members alive until run() has returned.
  stop_.store(true);
  const std::uint64_t one = 1;
  if (wake_.fd >= 0) [[maybe_unused]] auto n = ::write(wake_.fd, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
}

void PortDemux::run() {
  std::vector<std::uint8_t> buf(kMaxDatagram);
  while (!stop_.load()) {
    int fd = -1;
    std::uint64_t gen = 0;
    {
      // The descriptor and its generation are copied as a pair, and the lock is dropped before
      // poll; otherwise an idle port would block recreate indefinitely.
      std::shared_lock l(rw_);
      if (fd_) fd = fd_->fd;
      gen = generation_;
    }
    pollfd p[2] = {{wake_.fd, POLLIN, 0}, {fd, POLLIN, 0}};
    // With no socket open, only the wake descriptor is polled, so the thread sleeps until recreate
    // or the destructor writes to it.
    const int n = ::poll(p, fd >= 0 ? 2 : 1, -1);
    // An interrupted poll is not fatal: revents are still zero, so the tests below lead back to
    // the top of the loop.
    if (n < 0 && errno != EINTR) break;
    if (p[0].revents & POLLIN) {
      std::uint64_t v = 0;
      // Resets the counter, or the next poll would return at once. The loop then checks stop_ and
      // picks up the current socket.
      [[maybe_unused]] auto r = ::read(wake_.fd, &v, sizeof v);
      continue;
    }
    // POLLERR is let through so that recvfrom collects the pending error; left in place it would
    // make poll return again and again.
    if (fd < 0 || !(p[1].revents & (POLLIN | POLLERR))) continue;
    Datagram d;
    {
      std::shared_lock l(rw_);
      // The socket was closed or replaced during the poll, so the copied number may now belong to
      // something else.
      if (!fd_ || generation_ != gen) continue;
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      const auto got = ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
      if (got < 0) continue;  // would-block, interrupted, or an ICMP error of an earlier send
      d.bytes.assign(buf.begin(), buf.begin() + got);
      if (from.ss_family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(&from);
        d.from = udp::endpoint(address_v4(ntohl(sin->sin_addr.s_addr)), ntohs(sin->sin_port));
      } else if (from.ss_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&from);
        asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), &sin6->sin6_addr, 16);
        d.from = udp::endpoint(asio::ip::address_v6(b, sin6->sin6_scope_id), ntohs(sin6->sin6_port));
      }
    }
    // Called with rw_ released, so handing out datagrams does not delay a recreate.
    dispatch(std::move(d));
  }
}

void PortDemux::dispatch(Datagram d) {
  // Strong references keep the readers alive after readers_ is unlocked, so that lock is not held
  // while the queues are filled.
  std::vector<std::shared_ptr<Reader>> live;
  {
    auto g = readers_.lock();
    std::erase_if(*g, [](const auto& w) { return w.expired(); });
    for (const auto& w : *g)
      if (auto r = w.lock()) live.push_back(std::move(r));
  }
  for (std::size_t i = 0; i < live.size(); ++i) {
    // The last reader gets the original and the others get copies: three readers cost two copies
    // and one move.
    Datagram copy = (i + 1 == live.size()) ? std::move(d) : d;
    {
      auto q = live[i]->queue.lock();
      // A full queue loses its oldest datagram, so a slow reader cannot grow memory or hold up the
      // others.
      if (q->size() >= kReaderQueueCap) q->pop_front();
      q->push_back(std::move(copy));
    }
    // Notified after the push, so a woken reader finds the datagram in its queue.
    live[i]->arrived.notify_all();
  }
}

Status PortDemux::send_multicast(std::span<const std::uint8_t> bytes) {
  std::shared_lock l(rw_);
  if (!fd_) return fail(ErrorKind::Transport, "{}", kRecreating);
  if (auto r = send_to(fd_->fd, bytes, udp::endpoint(group_, port_)); !r)
    return fail(ErrorKind::Transport, "send multicast: {}", r.error().message());
  return {};
}

// Leaves from the shared socket, so the receiver sees the discovery port as the source port.
Status PortDemux::send_unicast_from_port(std::span<const std::uint8_t> bytes, const udp::endpoint& to) {
  std::shared_lock l(rw_);
  if (!fd_) return fail(ErrorKind::Transport, "{}", kRecreating);
  if (auto r = send_to(fd_->fd, bytes, to); !r)
    return fail(ErrorKind::Transport, "send unicast advert to {}:{}: {}", to.address().to_string(), to.port(),
                r.error().message());
  return {};
}

// Replaces the socket while the thread and the readers stay in place. If the open fails, fd_
// remains empty and sends report kRecreating until a later call succeeds.
Status PortDemux::recreate(const std::optional<address_v4>& iface) {
  const std::uint64_t one = 1;
  // Gets the thread out of a poll on the socket about to be closed.
  [[maybe_unused]] auto n = ::write(wake_.fd, &one, sizeof one);
  std::unique_lock l(rw_);
  // The old socket is closed before the new one is opened, so the two never hold the port
  // together.
  fd_.reset();
  ++generation_;
  auto opened = open_multicast_socket(port_, group_, iface, keep_);
  if (!opened) return fail(opened.error());
  fd_ = std::move(opened->fd);
  joined_ = opened->joined;
  l.unlock();
  // Wakes the thread again, as it may be polling without a socket or on the old number. The lock
  // is released first so it can read the new state straight away.
  n = ::write(wake_.fd, &one, sizeof one);
  return {};
}

// ---- DiscoverySocket ---------------------------------------------------------

struct DiscoverySocket::Impl {
  // May be null; no interface is then chosen and the kernel picks one.
  std::shared_ptr<LocalAddrSource> addrs;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<PortDemux> demux;
  std::shared_ptr<Reader> reader = std::make_shared<Reader>();
  // Guards send_fd, so a recreate cannot close it during a send.
  mutable std::shared_mutex send_rw;
  Fd send_fd;
};

// Joins or creates the port's demux, then registers a queue of its own. Datagrams dispatched
// before that registration are not seen by this socket.
Result<std::shared_ptr<DiscoverySocket>> DiscoverySocket::open(std::uint16_t port,
                                                               std::shared_ptr<LocalAddrSource> addrs,
                                                               std::shared_ptr<Clock> clock,
                                                               bool keep_on_refused_join) {
  const std::optional<address_v4> iface = addrs ? addrs->lan_ipv4() : std::nullopt;
  auto demux = PortDemux::acquire(port, iface, keep_on_refused_join);
  if (!demux) return fail(demux.error());
  std::shared_ptr<DiscoverySocket> s(new DiscoverySocket());
  s->port_ = port;
  s->impl_ = std::make_shared<Impl>();
  s->impl_->addrs = std::move(addrs);
  s->impl_->clock = std::move(clock);
  s->impl_->demux = std::move(*demux);
  // A failure here does not fail the open; unicast then leaves through the shared socket.
  s->impl_->send_fd = open_send_socket(iface);
  s->impl_->demux->add(s->impl_->reader);
  return s;
}

DiscoverySocket::~DiscoverySocket() = default;

bool DiscoverySocket::joined() const { return impl_->demux->joined(); }

Status DiscoverySocket::send_multicast(std::span<const std::uint8_t> bytes) {
  return impl_->demux->send_multicast(bytes);
}

Status DiscoverySocket::send_unicast(std::span<const std::uint8_t> bytes, const asio::ip::address& to) {
  const udp::endpoint dst(to, port_);
  {
    std::shared_lock l(impl_->send_rw);
    if (impl_->send_fd.fd >= 0) {
      // A failed send on the separate socket is reported and not retried on the shared one; the
      // fallback is only for when that socket does not exist.
      if (auto r = send_to(impl_->send_fd.fd, bytes, dst); !r)
        return fail(ErrorKind::Transport, "send unicast advert to {}:{}: {}", to.to_string(), port_,
                    r.error().message());
      return {};
    }
  }
  return impl_->demux->send_unicast_from_port(bytes, dst);
}

// Gives a queued datagram at once, or waits for an arrival or the time-out. An empty optional
// means nothing was queued after the wait; an error means the port has no socket at the moment.
asio::awaitable<Result<std::optional<Datagram>>> DiscoverySocket::recv_timeout(std::chrono::milliseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  // This copy keeps the queue and the demux alive across the wait, even if the DiscoverySocket is
  // destroyed meanwhile.
  auto impl = impl_;
  const auto pop = [&impl]() -> std::optional<Datagram> {
    auto q = impl->reader->queue.lock();
    if (q->empty()) return std::nullopt;
    Datagram d = std::move(q->front());
    q->pop_front();
    return d;
  };
  if (impl->demux->empty()) co_return fail(ErrorKind::Transport, "{}", kRecreating);
  // Armed before the queue is checked: a datagram that lands between the check and the wait then
  // still ends the wait.
  const auto ticket = impl->reader->arrived.arm();
  if (auto d = pop()) co_return d;
  // At least a millisecond per attempt, so a tiny time-out cannot spin.
  const auto wait = std::max(timeout, std::chrono::milliseconds(1));
  auto woken = impl->reader->arrived.wait(ticket);
  auto timer = impl->clock->sleep_for(wait);
  co_await (std::move(woken) || std::move(timer));
  co_return pop();
}

// Looks up the LAN address again and reopens both sockets on it. The demux is shared, so its new
// socket serves every discovery socket on the port, while send_fd changes for this one only.
// Datagrams already queued are kept.
Status DiscoverySocket::recreate() {
  const std::optional<address_v4> iface = impl_->addrs ? impl_->addrs->lan_ipv4() : std::nullopt;
  {
    std::unique_lock l(impl_->send_rw);
    impl_->send_fd = open_send_socket(iface);
  }
  return impl_->demux->recreate(iface);
}

}  // namespace pn::lan_discovery

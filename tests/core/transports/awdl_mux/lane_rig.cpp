#include "lane_rig.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pn::test::lanes {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
bool wait_readable(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
}
sockaddr_in loopback(const std::string& ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}
}  // namespace

Conn& Conn::operator=(Conn&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}
Conn::~Conn() {
  if (fd_ >= 0) ::close(fd_);
}
void Conn::send(const std::string& s) { send(Bytes(s.begin(), s.end())); }
void Conn::send(const Bytes& b) {
  std::size_t off = 0;
  while (off < b.size()) {
    const auto n = ::send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}
void Conn::shut_write() { ::shutdown(fd_, SHUT_WR); }
std::string Conn::read(std::size_t n, std::chrono::milliseconds limit) {
  std::string out;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (out.size() < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !wait_readable(fd_, left)) break;
    char buf[4096];
    const auto got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}
bool Conn::ends_within(std::chrono::milliseconds limit) {
  if (!wait_readable(fd_, limit)) return false;
  char c;
  return ::recv(fd_, &c, 1, 0) <= 0;
}

Listener::Listener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  auto a = loopback("127.0.0.1", 0);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0)
    throw std::runtime_error("test listener");
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}
Listener::~Listener() { ::close(fd_); }
tcp::endpoint Listener::endpoint() const { return {asio::ip::address_v4::loopback(), port_}; }
Conn Listener::accept(std::chrono::milliseconds limit) {
  if (!wait_readable(fd_, limit)) return Conn();
  return Conn(::accept(fd_, nullptr, nullptr));
}

tcp::endpoint unused_endpoint() {
  Listener l;
  return l.endpoint();  // closed again: nothing listens there now
}

Conn connect_from(const std::string& source, const tcp::endpoint& to) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  auto src = loopback(source, 0);
  auto dst = loopback(to.address().to_string(), to.port());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return Conn();
  }
  return Conn(fd);
}

Rig::Rig(bool manual_clock) : pair(make_link_pair()) {
  RuntimeOptions o;
  if (manual_clock) {
    clock = std::make_shared<ManualClock>();
    o.clock = clock;
  }
  rt = *SafeRuntime::build(o);
}
Rig::~Rig() {
  pair.a->close();
  pair.b->close();
}

void Rig::send_raw(Bytes frame) { (void)rt->block_on(pair.b->send_frame(std::move(frame))); }

std::optional<awdl_mux::DecodedLaneFrame> Rig::next_frame(std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto link = pair.b;
  auto got = rt->block_on([](std::shared_ptr<MemoryLink> l,
                             std::chrono::milliseconds limit) -> asio::awaitable<std::optional<transports::LinkFrame>> {
    asio::steady_timer t(co_await asio::this_coro::executor, limit);
    auto r = co_await (l->recv_frame() || t.async_wait(asio::use_awaitable));
    if (r.index() != 0) co_return std::nullopt;
    auto frame = std::get<0>(std::move(r));
    if (!frame || !*frame) co_return std::nullopt;
    co_return std::move(**frame);
  }(link, limit));
  if (!got) return std::nullopt;
  return awdl_mux::decode_lane_frame(*got);
}

Bytes open_frame(std::uint16_t lane, awdl_mux::EndpointKind kind) {
  const std::uint8_t k[] = {static_cast<std::uint8_t>(kind)};
  return awdl_mux::encode_lane_frame(lane, awdl_mux::LaneOp::Open, k);
}
Bytes data_frame(std::uint16_t lane, const std::string& body) {
  return awdl_mux::encode_lane_frame(lane, awdl_mux::LaneOp::Data,
                                     std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
}
Bytes close_frame(std::uint16_t lane) { return awdl_mux::encode_lane_frame(lane, awdl_mux::LaneOp::Close, {}); }

}  // namespace pn::test::lanes

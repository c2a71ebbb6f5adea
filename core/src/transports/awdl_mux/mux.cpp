#include "transports/awdl_mux/mux.hpp"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "domain/crypto/primitives.hpp"
#include "obs/log/log.hpp"
#include "platform/net/socket_addr.hpp"
#include "transports/awdl_mux/dial_auth.hpp"
#include "transports/awdl_mux/frame.hpp"
#include "transports/platform_stream/platform_stream.hpp"
#include "platform/posix/cloexec.hpp"

namespace pn::awdl_mux {

namespace asio = boost::asio;
using asio::ip::tcp;
using platform::awdl::BridgeDialInfo;

namespace {

constexpr auto kAdmitIo = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> admit_loopback_connection(std::shared_ptr<AwdlMuxShared> s, tcp::socket conn, DialToken token,
                                                EndpointKind kind) {
  using namespace asio::experimental::awaitable_operators;
  const std::int64_t deadline = s->clock().monotonic_ms() + std::chrono::milliseconds(kAdmissionLimit).count();
  std::array<std::uint8_t, 16> got{};
  auto raced = co_await (asio::async_read(conn, asio::buffer(got), kAdmitIo) || s->clock().sleep_until(deadline));
  bool ok = false;
  if (auto* read = std::get_if<0>(&raced)) {
    auto [ec, n] = *read;
    ok = !ec && n == got.size() && tokens_match(token, got);
  }
  if (!ok) {
    log::warn(kLog, "dropped a loopback connection that did not present the lane's dial token");
    co_return;  // the socket closes with this frame
  }
  if (s->lane_count() >= kMaxLanes) {
    log::warn(kLog, "refusing a loopback connection: {} lanes are already open", kMaxLanes);
    co_return;
  }
  const auto lane = s->take_lane_id();
  if (!lane) co_return;
  const std::array<std::uint8_t, 1> body{static_cast<std::uint8_t>(kind)};
  if (!co_await s->link().send_frame(encode_lane_frame(*lane, LaneOp::Open, body))) co_return;
  s->start_lane(*lane, std::move(conn));
}

asio::awaitable<void> loopback_accept_loop(std::shared_ptr<AwdlMuxShared> s, tcp::acceptor listener, DialToken token,
                                           EndpointKind kind) {
  for (;;) {
    auto [ec, conn] = co_await listener.async_accept(kAdmitIo);
    if (ec) co_return;
    platform::posix::close_on_exec(conn);
    s->spawn(admit_loopback_connection(s, std::move(conn), token, kind));
  }
}

void arm_loopback_listener(const std::shared_ptr<AwdlMuxShared>& s, tcp::acceptor listener, EndpointKind kind,
                           const DialToken& token) {
  boost::system::error_code ec;
  const auto addr = listener.local_endpoint(ec);
  register_dial_token(addr, token);
  s->arm_address(addr);
  s->spawn(loopback_accept_loop(s, std::move(listener), token, kind));
}

}  // namespace

bool tokens_match(const DialToken& expected, std::span<const std::uint8_t, 16> got) {
  volatile std::uint8_t diff = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) diff = diff | (expected[i] ^ got[i]);
  return diff == 0;
}

AwdlMux::AwdlMux(std::weak_ptr<SafeRuntime> rt, tcp::endpoint control, tcp::endpoint data,
                 std::shared_ptr<transports::PlatformLink> explicit_link)
    : rt_(std::move(rt)), control_(control), data_(data), explicit_link_(std::move(explicit_link)) {}

AwdlMux::~AwdlMux() { close_bridge(); }

Result<std::shared_ptr<transports::PlatformLink>> AwdlMux::lookup_platform_link() {
  if (explicit_link_) return explicit_link_;
  if (auto stream = transports::platform_stream()) return std::shared_ptr<transports::PlatformLink>(std::move(stream));
  return std::unexpected(PnError::transport("awdl: no platform link is registered"));
}

bool AwdlMux::has_platform_link() { return lookup_platform_link().has_value(); }

void AwdlMux::install(std::shared_ptr<AwdlMuxShared> s) {
  std::shared_ptr<AwdlMuxShared> previous;
  {
    auto g = session_.lock();
    previous = std::exchange(*g, std::move(s));
  }
  if (previous) previous->tear_down();
}

std::shared_ptr<AwdlMuxShared> AwdlMux::session() { return *session_.lock(); }

asio::awaitable<Result<void>> AwdlMux::open_serving_bridge() {
  auto link = lookup_platform_link();
  if (!link) co_return std::unexpected(link.error());
  auto rt = rt_.lock();
  if (!rt) co_return std::unexpected(PnError::internal("awdl: the core runtime is gone"));
  install(spawn_session(rt, std::move(*link), Serving{control_, data_}));
  co_return Result<void>{};
}

asio::awaitable<Result<BridgeDialInfo>> AwdlMux::open_dialing_bridge() {
  auto link = lookup_platform_link();
  if (!link) co_return std::unexpected(link.error());
  auto rt = rt_.lock();
  if (!rt) co_return std::unexpected(PnError::internal("awdl: the core runtime is gone"));
  const tcp::endpoint any_loopback(asio::ip::address_v4::loopback(), 0);
  auto bind = [&](tcp::acceptor& a) -> boost::system::error_code {
    boost::system::error_code ec;
    a.open(any_loopback.protocol(), ec);
    platform::posix::close_on_exec(a);
    if (!ec) a.bind(any_loopback, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    return ec;
  };
  auto ex = rt->executor();
  tcp::acceptor control(ex), data(ex);
  if (auto ec = bind(control); ec) co_return std::unexpected(PnError::transport("awdl: bind loopback lane: " + ec.message()));
  if (auto ec = bind(data); ec) co_return std::unexpected(PnError::transport("awdl: bind loopback lane: " + ec.message()));
  DialToken token{};
  if (auto r = crypto::fill_random(token); !r)
    co_return std::unexpected(PnError::internal("awdl: mint a dial token: " + r.error()));
  boost::system::error_code ec;
  const auto control_addr = control.local_endpoint(ec);
  if (ec) co_return std::unexpected(PnError::transport("awdl: loopback lane address: " + ec.message()));
  const auto data_addr = data.local_endpoint(ec);
  if (ec) co_return std::unexpected(PnError::transport("awdl: loopback lane address: " + ec.message()));
  auto s = spawn_session(rt, std::move(*link), Dialing{});
  arm_loopback_listener(s, std::move(control), EndpointKind::Control, token);
  arm_loopback_listener(s, std::move(data), EndpointKind::Data, token);
  install(s);
  log::info(kLog, "awdl bridge dialable on {} (control) and {} (data)", platform::net::socket_addr_text(control_addr),
            platform::net::socket_addr_text(data_addr));
  co_return BridgeDialInfo{control_addr, data_addr, token};
}

void AwdlMux::close_bridge() {
  std::shared_ptr<AwdlMuxShared> s;
  {
    auto g = session_.lock();
    s = std::move(*g);
  }
  if (s) s->tear_down();
}

}  // namespace pn::awdl_mux

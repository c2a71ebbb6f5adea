#include "transports/lan/control_net.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/net/socket_addr.hpp"
#include "platform/net_bind/net_bind.hpp"
#include "transports/awdl_mux/dial_auth.hpp"
#include "platform/posix/cloexec.hpp"

namespace pn::transports::lan {

using wires::lan::LanControlConn;
using wires::lan::LineAssembler;

std::string addr_text(const tcp::endpoint& addr) { return platform::net::socket_addr_text(addr); }

namespace {
void set_no_delay(tcp::socket& s) {
  boost::system::error_code ignored;
  s.set_option(tcp::no_delay(true), ignored);
}

asio::awaitable<boost::system::error_code> connect_once(tcp::socket& socket, tcp::endpoint addr,
                                                        std::optional<std::string> interface_name) {
  if (interface_name) co_return co_await net_bind::connect_on_interface(socket, addr, *interface_name);
  if (net_bind::binder_connect_mode() == net_bind::ConnectMode::Bound)
    co_return co_await net_bind::bound_connect(socket, addr);
  auto [ec] = co_await socket.async_connect(addr, asio::as_tuple(asio::use_awaitable));
  platform::posix::close_on_exec(socket);
  co_return ec;
}
}  // namespace

Result<tcp::endpoint> ControlListener::local_addr() const {
  boost::system::error_code ec;
  auto ep = acceptor_.local_endpoint(ec);
  if (ec) return fail(ErrorKind::Transport, "control local_addr: {}", ec.message());
  return ep;
}

asio::awaitable<Result<std::pair<tcp::socket, tcp::endpoint>>> ControlListener::accept_raw() {
  tcp::endpoint peer;
  auto [ec, socket] = co_await acceptor_.async_accept(peer, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(ErrorKind::Transport, "accept control: {}", ec.message());
  platform::posix::close_on_exec(socket);
  set_no_delay(socket);
  co_return std::pair<tcp::socket, tcp::endpoint>(std::move(socket), peer);
}

asio::awaitable<boost::system::error_code> ControlListener::wait_acceptable() {
  auto [ec] = co_await acceptor_.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

Result<std::optional<std::pair<tcp::socket, tcp::endpoint>>> ControlListener::try_accept() {
  boost::system::error_code ec;
  acceptor_.non_blocking(true, ec);
  if (ec) return fail(ErrorKind::Transport, "accept control: {}", ec.message());
  tcp::endpoint peer;
  tcp::socket socket(acceptor_.get_executor());
  acceptor_.accept(socket, peer, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::connection_aborted)
    return std::optional<std::pair<tcp::socket, tcp::endpoint>>{};
  if (ec) return fail(ErrorKind::Transport, "accept control: {}", ec.message());
  set_no_delay(socket);
  return std::optional<std::pair<tcp::socket, tcp::endpoint>>(std::pair(std::move(socket), peer));
}

asio::awaitable<Result<std::pair<LanControlHandle, tcp::endpoint>>> ControlListener::accept_control() {
  auto raw = co_await accept_raw();
  if (!raw) co_return fail(raw.error());
  auto conn = std::make_shared<LanControlConn>(std::move(raw->first), std::nullopt, std::nullopt);
  co_return std::pair<LanControlHandle, tcp::endpoint>(std::move(conn), raw->second);
}

asio::awaitable<Result<std::string>> ControlNet::peek_first_line(tcp::socket& stream) const {
  // The first line decides who reads the rest (a pairing, a session, TLS),
  // so nothing past its newline may be taken. Peek what has arrived, then
  // take exactly up to the newline, or all of it when there is none yet:
  // one wake per segment, not one per byte.
  LineAssembler line;
  std::array<char, 2048> buf{};
  for (;;) {
    const std::size_t room = std::min(buf.size(), line.cap() + 1);
    auto [ec, n] = co_await stream.async_receive(asio::buffer(buf.data(), room), tcp::socket::message_peek,
                                                 asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof || (!ec && n == 0))
      co_return fail(ErrorKind::Transport, "control stream closed before first line");
    if (ec) co_return fail(ErrorKind::Transport, "control peek recv: {}", ec.message());
    const auto* nl = static_cast<const char*>(std::memchr(buf.data(), '\n', n));
    const std::size_t take = nl ? static_cast<std::size_t>(nl - buf.data()) + 1 : n;
    // The peeked bytes are queued, so this read returns them at once.
    boost::system::error_code rec;
    const std::size_t got = asio::read(stream, asio::buffer(buf.data(), take), rec);
    if (rec == asio::error::eof) co_return fail(ErrorKind::Transport, "control stream closed before first line");
    if (rec) co_return fail(ErrorKind::Transport, "control peek recv: {}", rec.message());
    for (std::size_t i = 0; i < got; ++i) {
      switch (line.push(buf[i])) {
        case LineAssembler::Step::More: break;
        case LineAssembler::Step::Complete: co_return line.take_line();
        case LineAssembler::Step::TooLong: co_return fail(wires::lan::line_too_long());
      }
    }
  }
}

asio::awaitable<Status> ControlNet::write_line(tcp::socket& stream, std::string_view text) const {
  std::string line(text);
  line.push_back('\n');
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(ErrorKind::Transport, "control line write: {}", ec.message());
  co_return Status{};
}

LanControlHandle ControlNet::wrap_stream(tcp::socket stream, std::optional<std::string> first_line,
                                         std::optional<tcp::endpoint> peer_addr) const {
  return std::make_shared<LanControlConn>(std::move(stream), std::move(first_line), std::move(peer_addr));
}

Result<std::shared_ptr<ControlListener>> ControlNet::bind_listener(asio::any_io_executor executor,
                                                                   tcp::endpoint addr) const {
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  // SO_REUSEADDR on Linux only lets the port be bound again while closed
  // connections linger in TIME_WAIT (a restart right after a session); a
  // second live listener on the port still fails. SO_REUSEPORT, which would
  // share the port, is never set.
  acceptor.open(addr.protocol(), ec);
  platform::posix::close_on_exec(acceptor);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(addr, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ErrorKind::Transport, "bind control {}: {}", addr_text(addr), ec.message());
  return std::make_shared<ControlListener>(std::move(acceptor));
}

asio::awaitable<Result<tcp::socket>> ControlDialer::dial_control_raw(tcp::endpoint addr) const {
  using namespace asio::experimental::awaitable_operators;
  tcp::socket socket(co_await asio::this_coro::executor);
  auto connect = connect_once(socket, addr, interface_);
  auto limit = clock_->sleep_for(kControlDialLimit);
  std::variant<boost::system::error_code, bool> first = co_await (std::move(connect) || std::move(limit));
  if (first.index() == 1) {
    boost::system::error_code ignored;
    socket.close(ignored);
    if (!std::get<1>(first)) co_return fail(PnError::cancelled());
    co_return fail(ErrorKind::Transport, "connect control {}: no answer within {}s", addr_text(addr),
                   kControlDialLimit.count());
  }
  if (auto ec = std::get<0>(first))
    co_return fail(ErrorKind::Transport, "connect control {}: {}", addr_text(addr), ec.message());
  if (auto token = awdl_mux::dial_token_for(addr)) {
    if (auto ec = co_await awdl_mux::write_dial_token(socket, *token))
      co_return fail(ErrorKind::Transport, "connect control {}: dial token: {}", addr_text(addr), ec.message());
  }
  set_no_delay(socket);
  co_return std::move(socket);
}

asio::awaitable<Result<LanControlHandle>> ControlDialer::dial_control(tcp::endpoint addr) const {
  auto raw = co_await dial_control_raw(addr);
  if (!raw) co_return fail(raw.error());
  co_return std::make_shared<LanControlConn>(std::move(*raw), std::nullopt, std::nullopt);
}

}  // namespace pn::transports::lan

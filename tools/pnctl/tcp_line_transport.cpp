#include "tcp_line_transport.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace pnctl {

namespace asio = boost::asio;

TcpLineTransport::TcpLineTransport(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

asio::awaitable<pn::Status> TcpLineTransport::send(const pn::ControlMessage& message) {
  auto line = message.to_json();
  if (!line) co_return pn::fail(line.error());
  *line += '\n';
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(*line), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return pn::fail(pn::ErrorKind::Transport, "control write: {}", ec.message());
  co_return pn::Status{};
}

asio::awaitable<pn::Result<pn::ControlMessage>> TcpLineTransport::recv() {
  for (;;) {
    auto [ec, n] = co_await asio::async_read_until(socket_, buffer_, '\n', asio::as_tuple(asio::use_awaitable));
    if (ec) co_return pn::fail(pn::ErrorKind::Transport, "control read: {}", ec.message());
    std::string line(asio::buffers_begin(buffer_.data()), asio::buffers_begin(buffer_.data()) + n - 1);
    buffer_.consume(n);
    auto taken = pn::take_received_line(line, "pnctl::tcp_line");
    if (!taken) co_return pn::fail(taken.error());
    if (*taken) co_return std::move(**taken);
  }
}

std::optional<pn::PeerAddr> TcpLineTransport::peer_addr() const {
  boost::system::error_code ec;
  auto ep = socket_.remote_endpoint(ec);
  if (ec) return std::nullopt;
  return ep;
}

}  // namespace pnctl

#pragma once
// A control transport over one TCP connection, one control line per
// newline-terminated line, for the pnctl commands that speak to a test peer.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/streambuf.hpp>

#include "ports/transports/control_transport.hpp"

namespace pnctl {

class TcpLineTransport final : public pn::ControlTransport {
 public:
  // Longest line read; a peer sending more fails the receive.
  static constexpr std::size_t kMaxLine = 256 * 1024;

  explicit TcpLineTransport(boost::asio::ip::tcp::socket socket);

  boost::asio::awaitable<pn::Status> send(const pn::ControlMessage& message) override;
  boost::asio::awaitable<pn::Result<pn::ControlMessage>> recv() override;
  bool is_lan() const override { return true; }
  std::optional<pn::PeerAddr> peer_addr() const override;

 private:
  boost::asio::ip::tcp::socket socket_;
  boost::asio::streambuf buffer_{kMaxLine};
};

}  // namespace pnctl

#pragma once
// The socket side of the LAN control channel (TCP, port 53318): binding and
// accepting listeners, dialling a peer's control address within 5 s (with
// the network binder's connect mode and a registered dial token), peeking a
// connection's first line and wrapping streams as LanControlConn.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/ip/tcp.hpp>

#include "domain/pn_error.hpp"
#include "platform/clock/clock.hpp"
#include "wires/lan/control_tcp.hpp"

namespace pn::transports::lan {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

inline constexpr std::uint16_t kControlPort = 53318;
inline constexpr std::chrono::seconds kControlDialLimit{5};

using LanControlHandle = std::shared_ptr<wires::lan::LanControlConn>;

class ControlListener {
 public:
  explicit ControlListener(tcp::acceptor acceptor) : acceptor_(std::move(acceptor)) {}

  // Transport "control local_addr: {}".
  Result<tcp::endpoint> local_addr() const;
  // The next connection (TCP_NODELAY set) and its peer address; Transport
  // "accept control: {}".
  asio::awaitable<Result<std::pair<LanControlHandle, tcp::endpoint>>> accept_control();
  asio::awaitable<Result<std::pair<tcp::socket, tcp::endpoint>>> accept_raw();

  // For a loop that races its wait against a timer: waiting for a pending
  // connection takes nothing off the backlog, so losing the race loses no
  // connection, where a raced accept would close the socket it just took.
  // The wait's error (operation_aborted when cancelled); then a non-blocking
  // accept: the connection, none when the backlog is empty again, or
  // Transport "accept control: {}".
  asio::awaitable<boost::system::error_code> wait_acceptable();
  Result<std::optional<std::pair<tcp::socket, tcp::endpoint>>> try_accept();

 private:
  tcp::acceptor acceptor_;
};

class ControlNet {
 public:
  // The stream's first line, read one byte per read so nothing after its
  // newline leaves the stream. Transport "control peek recv: {}" /
  // "control stream closed before first line"; Protocol for a line too long
  // or not UTF-8.
  asio::awaitable<Result<std::string>> peek_first_line(tcp::socket& stream) const;
  // The text and one newline, completely; Transport "control line write: {}".
  asio::awaitable<Status> write_line(tcp::socket& stream, std::string_view text) const;
  LanControlHandle wrap_stream(tcp::socket stream, std::optional<std::string> first_line,
                               std::optional<tcp::endpoint> peer_addr) const;
  // Exclusive while it listens, free again as soon as it closes (closed
  // connections in TIME_WAIT do not hold the port); Transport "bind control {}: {}".
  Result<std::shared_ptr<ControlListener>> bind_listener(asio::any_io_executor executor, tcp::endpoint addr) const;
};

class ControlDialer {
 public:
  explicit ControlDialer(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}
  // Every dial leaves through this interface (a direct Wi-Fi group's).
  ControlDialer(std::shared_ptr<Clock> clock, std::string interface_name)
      : clock_(std::move(clock)), interface_(std::move(interface_name)) {}

  // Transport "connect control {}: {}", "connect control {}: no answer
  // within 5s", "connect control {}: dial token: {}".
  asio::awaitable<Result<LanControlHandle>> dial_control(tcp::endpoint addr) const;
  asio::awaitable<Result<tcp::socket>> dial_control_raw(tcp::endpoint addr) const;

 private:
  std::shared_ptr<Clock> clock_;
  std::optional<std::string> interface_;
};

// "1.2.3.4:53318", "[fe80::1]:53318": how error texts name an address.
std::string addr_text(const tcp::endpoint& addr);

}  // namespace pn::transports::lan

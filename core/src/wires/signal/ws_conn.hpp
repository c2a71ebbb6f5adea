#pragma once
// One WebSocket to the signalling server: TCP, TLS for wss, the RFC 6455
// upgrade with exactly Host, Connection, Upgrade, Sec-WebSocket-Version and
// Sec-WebSocket-Key. Every operation on the socket runs on the
// connection's own strand; a pump reads from the moment the upgrade is done
// and keeps what arrived (messages, pings, pongs, the end) for `next`, so a
// waiter that gives up loses nothing. Pings are answered by the library
// with the same payload. Beast stays inside ws_conn.cpp.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "domain/pn_error.hpp"

namespace pn::signalling {

// A message above this ends the reader as a read error would.
inline constexpr std::size_t kMaxWsMessage = 256 * 1024;

struct WsTarget {
  bool tls = false;
  std::string host;  // IPv6 without brackets
  std::uint16_t port = 0;
  std::string target;  // path and query, at least "/"
  // What the Host header carries: the host (bracketed for IPv6), ":" and the port.
  std::string host_header() const;
};

struct WsEvent {
  enum class Kind : std::uint8_t { Message, Ping, Pong, Closed, Error };
  Kind kind = Kind::Closed;
  std::string data;  // a message's bytes, a ping's payload, an error's text
};

class WsConn {
 public:
  virtual ~WsConn() = default;
  // Resolves, connects, runs TLS (the system trust store, SSL_CERT_FILE
  // honoured, the host as SNI and as the verified name) and the upgrade,
  // then starts the pump. The error's text is the failure's alone ("tcp
  // connect: Connection refused"). No time limit of its own: the caller
  // bounds it and calls close() when it gives up.
  virtual boost::asio::awaitable<Status> open() = 0;
  // The next thing that arrived; Closed or Error once the pump ended, and
  // again after. Cancelling the wait takes nothing.
  virtual boost::asio::awaitable<WsEvent> next() = 0;
  // What `next` would give at once, when something has arrived already.
  virtual std::optional<WsEvent> try_next() = 0;
  // One text message; the socket error's text on failure.
  virtual boost::asio::awaitable<Status> write_text(std::string text) = 0;
  virtual boost::asio::awaitable<Status> ping() = 0;
  // Drops the connection without a close frame, from any thread; pending
  // operations end with an error.
  virtual void close() = 0;
};

std::shared_ptr<WsConn> make_ws_conn(boost::asio::any_io_executor executor, WsTarget target);

}  // namespace pn::signalling

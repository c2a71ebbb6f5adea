#pragma once
// A scripted WebSocket server on 127.0.0.1 for the signalling client's
// tests: each accepted connection gets its upgrade read (headers kept in
// order) and accepted, then runs the script on a thread of its own with
// blocking reads and writes. When the script returns the connection stays
// open and silent until the client drops it or the server ends.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace pn::test {

class WsPeer {
 public:
  virtual ~WsPeer() = default;
  // The upgrade request: target and headers in the order sent.
  virtual const std::string& target() const = 0;
  virtual const std::vector<std::pair<std::string, std::string>>& headers() const = 0;
  // The next text or binary message; nothing once the client closed or dropped.
  virtual std::optional<std::string> read() = 0;
  virtual bool write(const std::string& text) = 0;
  virtual bool ping(const std::string& payload) = 0;
  // Closes the TCP connection without a close frame.
  virtual void drop() = 0;
  // Control frames the reads came across.
  virtual std::size_t pings_received() const = 0;
  virtual std::optional<std::string> last_pong() const = 0;
  // Which accepted connection this is (from 1).
  virtual std::size_t number() const = 0;
};

class WsScriptServer {
 public:
  using Script = std::function<void(WsPeer&)>;
  explicit WsScriptServer(Script script);
  ~WsScriptServer();
  WsScriptServer(const WsScriptServer&) = delete;
  WsScriptServer& operator=(const WsScriptServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path = "/ws") const;  // "ws://127.0.0.1:PORT/ws"
  std::size_t connections() const { return connections_.load(); }
  // Connections that asked for a WebSocket upgrade: counted before the
  // server answers it, so a client whose handshake completed is counted.
  std::size_t upgrades() const { return upgrades_.load(); }
  // Connections whose script has returned or whose client went away.
  std::size_t finished() const { return finished_.load(); }
  // Stops accepting: later connection attempts are refused.
  void close_listener();

  struct Impl;

 private:
  void accept_loop();
  Script script_;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> connections_{0};
  std::atomic<std::size_t> upgrades_{0};
  std::atomic<std::size_t> finished_{0};
  std::thread acceptor_;
};

}  // namespace pn::test

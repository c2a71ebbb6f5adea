#pragma once
// The carrier of one pairing: PairingWire sends and receives whole nearby
// pairing messages; its LineSender lets the user's answer and a cancel
// queue a line on the same carrier while the pump owns the receives.
// PairingLineWire is the LAN form: one message per line over TCP.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/async_runtime/async_mutex.hpp"
#include "services/pairing/engine/messages.hpp"

namespace pn::pairing {

inline constexpr std::size_t kMaxPairingLine = 65'536;

// Queues one line on the carrier; failures are dropped. The line is taken
// when send returns (its write may finish later).
class LineSender {
 public:
  virtual ~LineSender() = default;
  virtual void send(NearbyPairingMessage message) = 0;
};

class PairingWire {
 public:
  virtual ~PairingWire() = default;
  virtual boost::asio::awaitable<PairingResult<void>> send(NearbyPairingMessage message) = 0;
  // Cancelling a receive loses nothing already read.
  virtual boost::asio::awaitable<PairingResult<NearbyPairingMessage>> recv() = 0;
  virtual std::shared_ptr<LineSender> detached_sender() = 0;
  virtual std::string label() const = 0;
};

class PairingLineWire final : public PairingWire, public std::enable_shared_from_this<PairingLineWire> {
 public:
  static std::shared_ptr<PairingLineWire> create(boost::asio::ip::tcp::socket socket,
                                                 std::optional<boost::asio::ip::tcp::endpoint> peer,
                                                 std::optional<std::string> pushed_back = std::nullopt);

  boost::asio::awaitable<PairingResult<void>> send(NearbyPairingMessage message) override;
  boost::asio::awaitable<PairingResult<NearbyPairingMessage>> recv() override;
  std::shared_ptr<LineSender> detached_sender() override;
  std::string label() const override { return "tcp"; }

  const std::optional<boost::asio::ip::tcp::endpoint>& peer() const { return peer_; }
  void close();
  // One raw line (the opening line of a connection, before it is known to
  // be a pairing); push_back hands it to the next recv.
  boost::asio::awaitable<PairingResult<std::string>> read_text_line() { return read_line(); }
  void push_back(std::string line) { pushed_back_ = std::move(line); }
  // One raw line (a quick-code answer), terminated here.
  boost::asio::awaitable<PairingResult<void>> send_text_line(std::string line);

  PairingLineWire(boost::asio::ip::tcp::socket socket, std::optional<boost::asio::ip::tcp::endpoint> peer,
                  std::optional<std::string> pushed_back);

 private:
  boost::asio::awaitable<PairingResult<std::string>> read_line();

  boost::asio::ip::tcp::socket socket_;
  std::optional<boost::asio::ip::tcp::endpoint> peer_;
  std::optional<std::string> pushed_back_;
  // Bytes read and not yet handed out as lines; reads are serialised.
  std::vector<char> pending_;
  async_runtime::AsyncMutex read_lock_;
  async_runtime::AsyncMutex write_lock_;
};

}  // namespace pn::pairing

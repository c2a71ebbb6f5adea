#pragma once
// The carrier of one pairing: PairingWire sends and receives whole nearby
// pairing messages; its LineSender lets the user's answer and a cancel
// queue a line on the same carrier while the pump owns the receives.
// PairingLineWire is the LAN form: one message per line over TCP.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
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
// when send returns (its write may finish later, and the carrier stays open
// for it).
class LineSender {
 public:
  virtual ~LineSender() = default;
  virtual void send(NearbyPairingMessage message) = 0;
};

// The lines detached senders queued and have not finished writing. A core
// that closes waits for them first: the confirmation a side that verified
// first still owes its peer must not die with the runtime.
class OutgoingLines {
 public:
  // Held by a queued line until its write ends, whichever way.
  class Ticket {
   public:
    explicit Ticket(std::shared_ptr<OutgoingLines> lines);
    Ticket(Ticket&& other) noexcept : lines_(std::move(other.lines_)) {}
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket();

   private:
    std::shared_ptr<OutgoingLines> lines_;
  };

  std::size_t pending();
  // True once nothing is pending; false when `limit` ran out first.
  bool wait_drained(std::chrono::milliseconds limit);

 private:
  std::mutex mutex_;
  std::condition_variable drained_;
  std::size_t pending_ = 0;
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
  // Lines queued through detached senders made after this are counted there.
  void track_outgoing(std::shared_ptr<OutgoingLines> lines) { outgoing_ = std::move(lines); }
  const std::shared_ptr<OutgoingLines>& outgoing() const { return outgoing_; }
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
  std::shared_ptr<OutgoingLines> outgoing_;
  // Bytes read and not yet handed out as lines; reads are serialised.
  std::vector<char> pending_;
  async_runtime::AsyncMutex read_lock_;
  async_runtime::AsyncMutex write_lock_;
};

}  // namespace pn::pairing

#pragma once
// The BLE router: the table of registered conns ("ble conns lock", at most
// 8), each with its reassembly, inbound line queue, frame budget, write lock
// and write turn; and BleRawConn, the handle through which a task writes and
// reads the lines of one conn. A handle made on an earlier write turn of a
// conn id can no longer write once the conn was removed.

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/named_mutex.hpp"
#include "domain/pn_error.hpp"
#include "domain/wire/control/control_message.hpp"
#include "platform/async_runtime/notify.hpp"
#include "ports/ble_radio.hpp"
#include "wires/ble/frame.hpp"

namespace pn::wires::ble {

inline constexpr std::size_t kConnCap = 8;
inline constexpr std::size_t kConnIdMaxBytes = 128;
// Lines a conn holds for its reader; past it the conn is torn down.
inline constexpr std::size_t kInboundLineCap = 256;

// The inbound lines of one registration of a conn. Closed when the router
// entry that fed it is replaced or removed; queued lines are still read.
class LineQueue {
 public:
  // False when the queue is full (the line is not taken) or closed.
  enum class Push : std::uint8_t { Taken, Full, Closed };
  Push push(std::string line);
  void close();
  // The next line, or Transport "ble raw closed" once closed and empty.
  boost::asio::awaitable<Result<std::string>> next();
  // The next line if one is queued, without waiting.
  std::optional<std::string> try_next();
  std::size_t size();
  bool closed();
  // For a reader that waits on the queue and on something else at once.
  async_runtime::Notify::Ticket arm() const { return changed_.arm(); }
  void subscribe(async_runtime::Notify::Ticket ticket, const std::shared_ptr<async_runtime::Wakeup>& wakeup) {
    changed_.subscribe(ticket, wakeup);
  }

 private:
  std::mutex mutex_;
  std::deque<std::string> lines_;
  bool closed_ = false;
  async_runtime::Notify changed_;
};

struct PeekedSaltAdvert {
  std::array<std::uint8_t, 16> salt{};
  std::optional<std::string> mac;
  std::optional<std::uint64_t> fresh;
};

class BleRouter;

class BleRawConn {
 public:
  BleRawConn(std::string conn_id, std::shared_ptr<BleRadio> radio, std::weak_ptr<BleRouter> router,
             std::shared_ptr<std::atomic<std::uint32_t>> budget, std::shared_ptr<std::mutex> write_lock,
             std::uint64_t turn, std::shared_ptr<LineQueue> inbound);

  const std::string& conn_id() const { return conn_id_; }
  std::uint64_t write_turn() const { return turn_; }
  std::uint32_t frame_budget() const { return budget_->load(); }

  // One message, every frame handed to the radio; refused when this
  // handle's write turn is over.
  Status write_line(std::string_view line);
  Status send_message(const ControlMessage& message);
  // The next inbound line; "ble raw closed" once the conn's feed is gone.
  boost::asio::awaitable<Result<std::string>> poll_recv_line();
  std::optional<std::string> try_recv_line() { return inbound_->try_next(); }
  const std::shared_ptr<LineQueue>& inbound() const { return inbound_; }

 private:
  const std::string conn_id_;
  const std::shared_ptr<BleRadio> radio_;
  const std::weak_ptr<BleRouter> router_;
  const std::shared_ptr<std::atomic<std::uint32_t>> budget_;
  const std::shared_ptr<std::mutex> write_lock_;
  const std::uint64_t turn_;
  const std::shared_ptr<LineQueue> inbound_;
  std::atomic<std::uint16_t> next_msg_id_{0};
};

// What a frame did, for the caller to act on once the router's lock is released.
struct FrameOutcome {
  enum class Kind : std::uint8_t { Pending, Consumed, Delivered, QueueFull };
  Kind kind = Kind::Pending;
};

class BleRouter : public std::enable_shared_from_this<BleRouter> {
 public:
  explicit BleRouter(std::shared_ptr<BleRadio> radio) : radio_(std::move(radio)) {}

  // Registers (or re-registers) a conn and makes its new handle. A conn id
  // already registered keeps its write lock and write turn.
  Result<std::shared_ptr<BleRawConn>> register_conn(const std::string& conn_id, std::uint16_t att_mtu);
  // Drops the entry: its queue closes and its write turn is over.
  bool remove(const std::string& conn_id);
  bool has(const std::string& conn_id);
  // "closed" or "gen N" when `turn` is no longer the conn's; nothing when it is.
  std::optional<std::string> refused_turn(const std::string& conn_id, std::uint64_t turn);
  // Reassembles the frame and routes a finished line: "mtu-adv" and
  // "seal-salt" adverts are consumed here, every other line is queued.
  Result<FrameOutcome> on_frame(const std::string& conn_id, std::span<const std::uint8_t> frame);
  std::optional<PeekedSaltAdvert> peeked_seal_salt(const std::string& conn_id);
  std::optional<bool> frame_seen(const std::string& conn_id);

  struct ConnView {
    std::string conn_id;
    std::uint16_t local_mtu = 0;
    std::uint32_t budget = 0;
    std::uint64_t turn = 0;
  };
  std::vector<ConnView> conns();

 private:
  struct Entry {
    std::shared_ptr<LineQueue> inbound;
    Reassembly reassembly;
    std::optional<PeekedSaltAdvert> salt;
    std::shared_ptr<std::atomic<std::uint32_t>> budget;
    std::shared_ptr<std::mutex> write_lock;
    std::uint64_t turn = 0;
    std::uint16_t local_mtu = 0;
  };
  const std::shared_ptr<BleRadio> radio_;
  Mutex<std::map<std::string, Entry>> conns_{"ble conns lock"};
};

}  // namespace pn::wires::ble

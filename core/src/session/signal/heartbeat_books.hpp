#pragma once
// What the heartbeat remembers between beats: the ids it already announced
// (first in, first out, 1024 each), the delivery state of friend-send
// batches fed by their receipts, and when it last logged a sibling's
// unopenable LAN candidate.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "domain/named_mutex.hpp"
#include "session/signal/presence.hpp"

namespace pn::heartbeat {

inline constexpr std::size_t kSeenCap = 1024;

// A set that forgets its oldest entries when full.
class SeenSet {
 public:
  explicit SeenSet(std::size_t cap = kSeenCap) : cap_(cap) {}
  // True when the id was not there before.
  bool insert(const std::string& id);
  std::size_t size() const { return order_.size(); }

 private:
  std::size_t cap_;
  std::deque<std::string> order_;
  std::set<std::string> members_;
};

// The friend-send batches the receipts are applied to.
class ReceiptBook final : public FriendSendBatches {
 public:
  struct Event {
    std::string batch_id;
    std::string state;  // "delivered" or "downloaded"
    bool operator==(const Event&) const = default;
  };
  // A batch of the friend send: its item ids and how many it expects.
  void add_batch(const std::string& batch_id, const std::vector<std::string>& item_ids,
                 std::uint32_t expected) override;
  // The receipts of one beat, in order; the events they produce, in order.
  std::vector<Event> apply(const std::vector<std::pair<std::string, std::string>>& receipts);
  bool has_batch(const std::string& batch_id);
  // A batch whose send failed, with every item that points to it.
  void remove_batch(const std::string& batch_id) override;

 private:
  enum class State : std::uint8_t { None, Delivered, Downloaded };
  struct Batch {
    std::uint32_t expected = 0;
    std::map<std::string, State> items;
    State aggregate = State::None;
  };
  Mutex<std::map<std::string, std::string>> items_{"receipt item lock"};
  Mutex<std::map<std::string, Batch>> batches_{"receipt batch lock"};
};

// One log line per device per 300 s, at most 64 devices remembered.
class DropLog {
 public:
  static constexpr std::int64_t kQuietMs = 300'000;
  static constexpr std::size_t kCap = 64;
  // Whether a drop seen now is logged.
  bool should_log(const std::string& device_id, std::int64_t now_ms);

 private:
  Mutex<std::map<std::string, std::int64_t>> logged_{"lan candidate drop log lock"};
};

}  // namespace pn::heartbeat

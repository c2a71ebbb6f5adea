#pragma once
// The profile change queue: an unbounded channel of changed field names from
// the change verb to the one change thread, which coalesces a burst of
// changes (250 ms from the first) into one walk over the account's devices.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace pn::profile_gossip {

inline constexpr std::int64_t kGossipBurstMs = 250;

struct GossipChannel {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> names;
  bool receiver_gone = false;
  bool senders_gone = false;

  // False once the receiving thread has ended.
  bool send(std::string name);
  // The next name; nothing once every sender is gone and the queue is empty.
  std::optional<std::string> recv();
  // Whatever is queued now.
  std::deque<std::string> drain();
  void close_receiver();
};

// The sending end: dropping it closes the channel for the receiver.
class GossipSender {
 public:
  explicit GossipSender(std::shared_ptr<GossipChannel> ch) : ch_(std::move(ch)) {}
  ~GossipSender();
  GossipSender(const GossipSender&) = delete;
  GossipSender& operator=(const GossipSender&) = delete;
  bool send(std::string name) { return ch_->send(std::move(name)); }

 private:
  std::shared_ptr<GossipChannel> ch_;
};

}  // namespace pn::profile_gossip

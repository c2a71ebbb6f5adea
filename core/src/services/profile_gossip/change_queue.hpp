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

#include "domain/named_mutex.hpp"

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

// The local changes the change thread walks: built before the account
// services, which queue one, and before profile gossip, whose thread takes
// the channel from its start to its stop.
class ChangeInbox {
 public:
  // Dropped while no change thread waits (before the start, after the stop).
  void queue_change(std::string name);
  // A fresh channel for a change thread; the one before it closes.
  std::shared_ptr<GossipChannel> open();
  // Its thread ends once what is queued is walked.
  void close();

 private:
  Mutex<std::shared_ptr<GossipSender>> sender_{"gossip queue lock"};
};

}  // namespace pn::profile_gossip

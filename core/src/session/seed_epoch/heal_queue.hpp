#pragma once
// The rotations of this account the field sync finds on the account server,
// waiting for the seed-epoch exchange's heal thread. Built before the
// account services, which hand records to it, and before the exchange,
// which drains it from its start to its stop: an install follows up through
// the registration, which runs a sync pass of those same services.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "services/seed_rotation/seed_epoch.hpp"

namespace pn::seed_epoch {

class HealQueue {
 public:
  struct Job {
    seed_rotation::Records records;
    std::string from;
  };

  // Queued for the heal thread; dropped while the exchange does not run,
  // which installs nothing then.
  void push(seed_rotation::Records records, std::string from);
  // Blocks for the next job; nothing once closed.
  std::optional<Job> next();
  // The exchange's start and stop: a close ends the wait and drops what waits.
  void open();
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job> jobs_;
  bool open_ = false;
};

}  // namespace pn::seed_epoch

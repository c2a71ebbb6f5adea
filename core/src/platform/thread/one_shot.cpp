/*
 * Sets a flag under a mutex and wakes all waiters; wait_for tests the flag before sleeping, so
 * late callers return at once.
 */
#include "platform/thread/one_shot.hpp"

namespace pn {

void OneShot::set() {
  {
    std::lock_guard lock(mutex_);
    set_ = true;
  }
  changed_.notify_all();
}

bool OneShot::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return set_; });
}

}  // namespace pn

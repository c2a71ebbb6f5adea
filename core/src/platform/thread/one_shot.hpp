#pragma once
// A one-way flag a plain thread can wait on with a bound: set once, by
// anyone; every waiter, present or later, sees it.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace pn {

class OneShot {
 public:
  void set();
  // Whether it was set within `limit`.
  bool wait_for(std::chrono::milliseconds limit);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool set_ = false;
};

}  // namespace pn

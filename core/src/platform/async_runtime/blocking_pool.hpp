#pragma once
// Threads for blocking work handed off from tasks: started on demand up to a
// ceiling, idle ones retire after a keep-alive. Jobs still queued when the
// pool shuts down are dropped without running.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pn::async_runtime {

// A job runs once, or is dropped; a dropped job's destructor is its only signal.
using BlockingJob = std::unique_ptr<struct BlockingJobBase>;
struct BlockingJobBase {
  virtual ~BlockingJobBase() = default;
  virtual void run() = 0;
};

class BlockingPool {
 public:
  BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive, std::string thread_name = {});
  ~BlockingPool();

  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // False (the job is dropped) once the pool is shut down.
  bool submit(BlockingJob job);

  // Drops queued jobs. With `wait`, returns once every thread has finished its
  // current job; otherwise the threads finish in the background.
  void shutdown(bool wait);

  std::size_t thread_count() const;

  // Whether the calling thread is a thread of some blocking pool.
  static bool on_pool_thread();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace pn::async_runtime

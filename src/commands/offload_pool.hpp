#pragma once
// Threads for the blocking bodies of asynchronous commands, up to a ceiling:
// a job runs on an idle thread, on a new one while fewer than the ceiling
// run, or waits in a queue, in the order the jobs came, for the first thread
// that is free. A thread parks for a while after its job for the next one,
// then ends.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "domain/pn_error.hpp"

namespace pn::desktop {

// Where a body runs: on the pool; on a thread of its own beside it for a
// body that may wait for a later command (a send waits while it is paused
// for the resume), which a full pool would keep queued behind it; or in the
// local lane, for a body that only touches this device's own state (a
// setting, the PIN, the history, a file in the download folder), which a
// pool full of bodies waiting on the network would hold up for seconds.
enum class Offload { Pooled, Apart, Local };

class OffloadPool {
 public:
  struct Options {
    std::size_t ceiling = 1;
    std::chrono::milliseconds park_for{10'000};
    std::string thread_name;
    std::size_t stack_size = 0;  // 0: the program's default
  };

  explicit OffloadPool(Options options);
  // Shuts the pool down (see shutdown).
  ~OffloadPool();
  OffloadPool(const OffloadPool&) = delete;
  OffloadPool& operator=(const OffloadPool&) = delete;

  // Runs `job` now or once a thread is free. A job is destroyed on the
  // thread that ran it, before that thread takes the next. The error
  // (the job dropped unrun): Internal "failed to spawn thread: {}" when no
  // thread runs and none can be started, or the pool is shut down.
  Status submit(std::function<void()> job);

  // Runs `job` on a thread of its own beside the pooled ones, never queued:
  // for a body that may wait for a later command, which a full pool would
  // keep queued behind it. The thread ends with the job.
  Status submit_apart(std::function<void()> job);

  // Takes no more jobs, destroys the queued ones unrun (each one's
  // destruction is its only signal) and returns once every pooled thread
  // has ended. On a thread of the pool it does not wait for itself.
  void shutdown();
  // As shutdown, without the wait: the parked threads wake and end, a
  // running job ends when it returns. For the process's exit, whose bounded
  // wait for its detached threads then takes a parked one at once.
  void close();

  // Pooled threads alive (running a job or parked), and jobs waiting.
  std::size_t thread_count() const;
  std::size_t queued() const;

 private:
  struct Shared;
  static void serve(const std::shared_ptr<Shared>& s);
  std::shared_ptr<Shared> shared_;
};

}  // namespace pn::desktop

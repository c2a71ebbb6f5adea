#pragma once
// Operating-system threads with a name and the program's stack size. The
// kernel keeps 15 bytes of a name; the full name stays readable through
// current_thread_name() for logs.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "domain/pn_error.hpp"

namespace pn {

// Stack size of new threads: PN_MIN_STACK (bytes, decimal) when set and
// valid, else 2 MiB.
std::size_t default_thread_stack_size();

class OsThread {
 public:
  OsThread() = default;
  OsThread(OsThread&& other) noexcept;
  OsThread& operator=(OsThread&& other) noexcept;
  OsThread(const OsThread&) = delete;
  OsThread& operator=(const OsThread&) = delete;
  // A thread neither joined nor detached is detached here.
  ~OsThread();

  bool joinable() const { return joinable_; }
  void join();
  void detach();
  // Detached, and not waited for at exit: a watcher the process keeps for
  // its whole life, blocked in the kernel between its short steps.
  void detach_for_process();

  struct Life;  // what the thread and its handle share (os_thread.cpp)

 private:
  friend Result<OsThread> spawn_os_thread(std::string name, std::function<void()> body, std::size_t stack_size);
  unsigned long handle_ = 0;
  bool joinable_ = false;
  std::shared_ptr<Life> life_;  // counts the thread among the detached ones once detached
};

// The names of the detached threads still running once `limit` has passed
// (empty: every one ended in time). A process waits here before it leaves:
// its exit handlers (libcrypto's tables among them) must not run under a
// thread still at work.
std::vector<std::string> wait_detached_threads(std::chrono::milliseconds limit);

// Starts `body` on a new thread named `name`: every thread of the program
// has a name of its own ("pn-..."), since one without carries the name of
// the thread that started it. An empty name ends the process. The error is
// Internal "failed to spawn thread: {}".
Result<OsThread> spawn_os_thread(std::string name, std::function<void()> body,
                                 std::size_t stack_size = default_thread_stack_size());

// The full name given to this thread at spawn, or empty.
std::string_view current_thread_name();

// Names the calling thread (threads started by other means than
// spawn_os_thread, such as a runtime's workers).
void name_current_thread(std::string name);
// Gives a thread started by std::thread its kernel name from the thread that
// started it, so the name holds before the new thread first runs.
void name_std_thread(std::thread& thread, std::string_view name);

}  // namespace pn

#pragma once
// The core runtime's tasks that the services start and the close ends: each
// is kept until it finishes, or until the close aborts it and waits for it.
// Tasks hold only weak handles, so the wait ends.

#include <cstddef>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/named_mutex.hpp"
#include "platform/async_runtime/join_handle.hpp"
#include "platform/async_runtime/safe_runtime.hpp"

namespace pn::session {

class TrackedTasks {
 public:
  explicit TrackedTasks(std::shared_ptr<SafeRuntime> runtime) : runtime_(std::move(runtime)) {}
  TrackedTasks(const TrackedTasks&) = delete;
  TrackedTasks& operator=(const TrackedTasks&) = delete;

  // Spawns on the runtime and keeps the handle, pruning finished ones first.
  void spawn(boost::asio::awaitable<void> task);
  std::size_t count();
  // Aborts every kept task and waits for each: plain threads only.
  void stop();

 private:
  const std::shared_ptr<SafeRuntime> runtime_;
  // The list that takes over a poisoned value.
  Mutex<std::vector<JoinHandle<void>>> tasks_{"tracked tasks lock"};
};

}  // namespace pn::session

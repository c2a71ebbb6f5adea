#include "session/tracked_tasks.hpp"

namespace pn::session {

void TrackedTasks::spawn(boost::asio::awaitable<void> task) {
  auto handle = runtime_->spawn(std::move(task));
  auto tasks = tasks_.lock();
  std::erase_if(*tasks, [](const JoinHandle<void>& h) { return h.is_finished(); });
  tasks->push_back(std::move(handle));
}

std::size_t TrackedTasks::count() { return tasks_.lock()->size(); }

void TrackedTasks::stop() {
  std::vector<JoinHandle<void>> tasks = std::move(*tasks_.lock());
  for (auto& t : tasks) t.abort();
  for (auto& t : tasks) (void)t.wait();
}

}  // namespace pn::session

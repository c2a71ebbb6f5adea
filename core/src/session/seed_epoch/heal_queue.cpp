#include "session/seed_epoch/heal_queue.hpp"

namespace pn::seed_epoch {

void HealQueue::push(seed_rotation::Records records, std::string from) {
  if (records.empty()) return;
  std::lock_guard lock(mutex_);
  if (!open_) return;
  jobs_.push_back(Job{std::move(records), std::move(from)});
  ready_.notify_all();
}

std::optional<HealQueue::Job> HealQueue::next() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [this] { return !open_ || !jobs_.empty(); });
  if (!open_) return std::nullopt;
  Job job = std::move(jobs_.front());
  jobs_.pop_front();
  return job;
}

void HealQueue::open() {
  std::lock_guard lock(mutex_);
  open_ = true;
}

void HealQueue::close() {
  std::lock_guard lock(mutex_);
  open_ = false;
  jobs_.clear();
  ready_.notify_all();
}

}  // namespace pn::seed_epoch

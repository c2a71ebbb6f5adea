/*
 * Works on one mutex-guarded map. Each operation moves its entry out inside a short locked scope
 * and calls release() once that scope has closed, so a slow teardown does not block other
 * sessions.
 */
#include "services/nearby/recv/group_hold.hpp"

#include <map>

#include "domain/named_mutex.hpp"

namespace pn::nearby::recv::group_hold {

namespace {
Mutex<std::map<std::string, std::shared_ptr<HeldGroup>>>& table() {
  static Mutex<std::map<std::string, std::shared_ptr<HeldGroup>>> t{"held group lock"};
  return t;
}
}  // namespace

void hold(const std::string& key, std::shared_ptr<HeldGroup> group) {
  std::shared_ptr<HeldGroup> older;
  {
    auto t = table().lock();
    auto& slot = (*t)[key];
    older = std::exchange(slot, std::move(group));
  }
  if (older) older->release();
}

void take(const std::string& key) {
  std::shared_ptr<HeldGroup> removed;
  {
    auto t = table().lock();
    if (auto it = t->find(key); it != t->end()) {
      removed = std::move(it->second);
      t->erase(it);
    }
  }
  if (removed) removed->release();
}

std::size_t held() { return table().lock()->size(); }

boost::asio::awaitable<void> release_after(std::string key, std::shared_ptr<Clock> clock,
                                           std::chrono::milliseconds grace) {
  // Watched weakly, so the wait does not keep alive a group that someone else releases meanwhile.
  std::weak_ptr<HeldGroup> watched;
  {
    auto t = table().lock();
    if (auto it = t->find(key); it != t->end()) watched = it->second;
  }
  if (watched.expired()) co_return;
  auto slept = clock->sleep_for(grace);
  if (!co_await std::move(slept)) co_return;
  std::shared_ptr<HeldGroup> removed;
  {
    auto t = table().lock();
    auto it = t->find(key);
    // Looked up afresh after the sleep, since the old iterator may be stale. If the watched group
    // is gone, lock() gives null and a newer group under the key is left alone.
    if (it == t->end() || it->second != watched.lock()) co_return;
    removed = std::move(it->second);
    t->erase(it);
  }
  removed->release();
}

}  // namespace pn::nearby::recv::group_hold

/*
 * Keeps the registered cost provider and the last cost seen, and tells waiting threads and
 * observers when that cost changes. Nothing here polls: a change is noticed when current_cost
 * takes a reading and publishes it.
 */
#include "platform/net_cost/registry.hpp"

#include <condition_variable>
#include <mutex>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "domain/named_mutex.hpp"
#include "platform/async_runtime/notify.hpp"

namespace pn::platform::net_cost {

namespace {

Mutex<std::shared_ptr<NetworkCostProvider>>& slot() {
  // Allocated and never freed, so it remains usable while other static objects are destroyed at
  // exit.
  static auto* s = new Mutex<std::shared_ptr<NetworkCostProvider>>("network cost registry lock");
  return *s;
}

struct Watch {
  std::mutex mutex;
  std::condition_variable changed;
  CostSeen seen;
  std::vector<std::weak_ptr<CostObserver>> observers;
};

Watch& watch() {
  static auto* w = new Watch;
  return *w;
}

void publish(NetworkCost cost) {
  Watch& w = watch();
  std::vector<std::shared_ptr<CostObserver>> wake;
  {
    std::lock_guard lock(w.mutex);
    // An unchanged cost keeps its version and wakes nobody.
    if (w.seen.cost == cost) return;
    w.seen = {cost, w.seen.version + 1};
    std::erase_if(w.observers, [](const auto& o) { return o.expired(); });
    for (const auto& o : w.observers)
      if (auto s = o.lock()) wake.push_back(std::move(s));
  }
  w.changed.notify_all();
  // Called after the lock is released, so an observer may itself call watched_cost or observe_cost
  // without deadlock.
  for (const auto& o : wake) (*o)(cost);
}

}  // namespace

void set_provider(std::shared_ptr<NetworkCostProvider> p) { *slot().lock() = std::move(p); }
std::shared_ptr<NetworkCostProvider> provider() { return *slot().lock(); }

NetworkCost cost_of_reading(std::uint8_t reading) {
  return reading <= 3 ? static_cast<NetworkCost>(reading) : NetworkCost::Unknown;
}

NetworkCost current_cost() {
  auto p = provider();
  const NetworkCost cost = p ? cost_of_reading(p->reading()) : NetworkCost::Unknown;
  publish(cost);
  return cost;
}

boost::asio::awaitable<void> wait_online() {
  auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    // Subscribed before reading, so a change between the two still wakes us.
    auto wake = std::make_shared<async_runtime::Wakeup>(ex);
    auto subscription = observe_cost([wake](NetworkCost) { wake->wake(); });
    // Unknown counts as not offline, so without a provider this returns at once.
    if (current_cost() != NetworkCost::Offline) co_return;
    auto woken = wake->wait();
    // A wait that yields false also ends the coroutine, so its return does not prove the network
    // is online.
    if (!co_await std::move(woken)) co_return;
  }
}

CostSeen watched_cost() {
  std::lock_guard lock(watch().mutex);
  return watch().seen;
}

CostSeen wait_cost_change(std::uint64_t version, std::chrono::milliseconds limit) {
  Watch& w = watch();
  std::unique_lock lock(w.mutex);
  // A change made since the caller's version returns immediately; on timeout the caller gets the
  // unchanged state.
  w.changed.wait_for(lock, limit, [&] { return w.seen.version > version; });
  return w.seen;
}

// The list holds only a weak pointer, so the observer stays subscribed just as long as the caller
// keeps the returned handle.
std::shared_ptr<void> observe_cost(CostObserver observer) {
  auto held = std::make_shared<CostObserver>(std::move(observer));
  std::lock_guard lock(watch().mutex);
  watch().observers.push_back(held);
  return held;
}

}  // namespace pn::platform::net_cost

#include "wires/ble/net_change_task.hpp"

#include <boost/asio/this_coro.hpp>

#include "obs/log/log.hpp"
#include "platform/async_runtime/notify.hpp"
#include "platform/async_runtime/safe_runtime.hpp"
#include "platform/net_cost/registry.hpp"

namespace pn {

namespace nc = platform::net_cost;

NetChangeTask::NetChangeTask(std::weak_ptr<NetChangeContext> context) : context_(std::move(context)) {}

void NetChangeTask::start(SafeRuntime& runtime) {
  // The task holds itself from the spawn on: it may first run after its
  // owner let go. A change made before that first run still counts.
  auto handle = runtime.spawn(run(shared_from_this(), nc::watched_cost().version));
  *task_.lock() = std::move(handle);
}

void NetChangeTask::stop() {
  stopping_ = true;
  if (auto wake = *wake_.lock()) wake->wake();
}

boost::asio::awaitable<void> NetChangeTask::async_stop() {
  stop();
  std::optional<JoinHandle<void>> task;
  std::swap(task, *task_.lock());
  if (task) {
    auto joined = task->join();
    (void)co_await std::move(joined);
  }
}

boost::asio::awaitable<void> NetChangeTask::run(std::shared_ptr<NetChangeTask> self, std::uint64_t seen) {
  auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    auto wake = std::make_shared<async_runtime::Wakeup>(ex);
    *self->wake_.lock() = wake;
    auto subscription = nc::observe_cost([wake](nc::NetworkCost) { wake->wake(); });
    if (self->stopping_) co_return;
    if (nc::watched_cost().version == seen) {
      auto woken = wake->wait();
      if (!co_await std::move(woken)) co_return;
    }
    seen = nc::watched_cost().version;
    if (self->stopping_) co_return;
    auto context = self->context_.lock();
    if (!context) co_return;
    const std::size_t links = context->apply_net_cost_changed();
    if (links > 0)
      log::debug("pn::wire::ble", {{"links", std::to_string(links)}, {"cause", "net-cost-changed"}},
                 "the network under this device moved — every proven BLE link now needs a fresh dial before a send "
                 "rides it");
  }
}

}  // namespace pn

#pragma once
// The network change task: at every change of the watched network cost it
// tells the Bluetooth LE link table that the network under the device
// moved, so proven links need a fresh dial before a send rides them. The
// BLE control plane runs one from its start to its stop, on the core
// runtime; it also ends once its context is gone.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "domain/named_mutex.hpp"
#include "platform/async_runtime/join_handle.hpp"

namespace pn {

class SafeRuntime;
namespace async_runtime {
class Wakeup;
}

// What the task needs of the session.
class NetChangeContext {
 public:
  virtual ~NetChangeContext() = default;
  // Under the BLE role lock, the link event "net-cost-changed" applied to
  // every link of the link table; how many links changed state (0 without
  // a BLE role state).
  virtual std::size_t apply_net_cost_changed() = 0;
};

class NetChangeTask : public std::enable_shared_from_this<NetChangeTask> {
 public:
  explicit NetChangeTask(std::weak_ptr<NetChangeContext> context);

  void start(SafeRuntime& runtime);
  // Ends the task without waiting for another change.
  void stop();
  // The same; completes once it ended.
  boost::asio::awaitable<void> async_stop();

 private:
  static boost::asio::awaitable<void> run(std::shared_ptr<NetChangeTask> self, std::uint64_t seen);

  std::weak_ptr<NetChangeContext> context_;
  std::atomic<bool> stopping_{false};
  Mutex<std::shared_ptr<async_runtime::Wakeup>> wake_{"net change wake lock"};
  Mutex<std::optional<JoinHandle<void>>> task_{"net change task lock"};
};

}  // namespace pn

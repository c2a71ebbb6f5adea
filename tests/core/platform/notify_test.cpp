#include "platform/async_runtime/notify.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "platform/async_runtime/safe_runtime.hpp"
#include "support/eventually.hpp"

namespace pn {
namespace {

namespace asio = boost::asio;
using async_runtime::Notify;
using async_runtime::Wakeup;
using namespace std::chrono_literals;

std::shared_ptr<SafeRuntime> make_runtime() {
  auto rt = SafeRuntime::build({});
  EXPECT_TRUE(rt.has_value());
  return *rt;
}

// A notifier's thread can hold the last handle of a wake-up whose runtime has
// ended: waking and dropping it then must touch nothing of that runtime.
TEST(Wakeup, AHandleHeldPastItsRuntimeIsWokenAndDroppedSafely) {
  for (const bool woken_first : {false, true}) {
    SCOPED_TRACE(woken_first ? "the wait had ended" : "still waiting when the runtime ended");
    auto rt = make_runtime();
    auto slot = std::make_shared<std::shared_ptr<Wakeup>>();
    auto handed = std::make_shared<std::atomic<bool>>(false);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    rt->spawn([](auto slot, auto handed, auto ended) -> asio::awaitable<void> {
        auto w = std::make_shared<Wakeup>(co_await asio::this_coro::executor);
        *slot = w;
        handed->store(true);
        co_await w->wait();
        ended->store(true);
      }(slot, handed, ended))
        .detach();
    ASSERT_TRUE(test::eventually([&] { return handed->load(); }));
    std::shared_ptr<Wakeup> held = *slot;
    slot->reset();
    if (woken_first) {
      held->wake();
      ASSERT_TRUE(test::eventually([&] { return ended->load(); }));
    }
    rt.reset();
    held->wake();
    held.reset();
    EXPECT_EQ(ended->load(), woken_first);
  }
}

// Another thread notifies without pause while runtimes whose tasks wait on
// the same Notify are built and torn down: no wake-up may land on a runtime
// that is shutting down or gone.
TEST(Wakeup, NotifiesFromAnotherThreadRaceNoRuntimesEnd) {
  Notify notify;
  std::atomic<bool> stop{false};
  std::thread notifier([&] {
    while (!stop.load()) notify.notify_all();
  });
  for (int i = 0; i < 100; ++i) {
    auto rt = make_runtime();
    for (int t = 0; t < 4; ++t)
      rt->spawn([](Notify& n) -> asio::awaitable<void> {
          for (;;)
            if (!co_await n.wait(n.arm())) co_return;
        }(notify))
          .detach();
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (i % 5)));
  }
  stop.store(true);
  notifier.join();
}

}  // namespace
}  // namespace pn

#include "platform/async_runtime/notify.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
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

// A runtime's shutdown destroys the frame of a coroutine still waiting on a
// wake-up. That frame's teardown may wait for another thread, and that
// thread may be waking some other wake-up of the same runtime meanwhile.
TEST(Wakeup, AFrameDroppedAtShutdownMayWaitForAWakeOnAnotherThread) {
  struct Teardown {
    std::mutex m;
    std::condition_variable cv;
    bool waiting = false;
    bool started = false;
    bool wake_returned = false;
    bool waited_out = false;
  };
  // Lives in the waiter's frame; its destructor holds the teardown until
  // the other thread's wake has returned.
  struct HoldsTeardown {
    std::shared_ptr<Teardown> t;
    ~HoldsTeardown() {
      std::unique_lock lock(t->m);
      t->started = true;
      t->cv.notify_all();
      t->waited_out = !t->cv.wait_for(lock, 3s, [&] { return t->wake_returned; });
    }
  };
  auto t = std::make_shared<Teardown>();
  auto rt = make_runtime();
  // Made before any task, so the runtime's strands shut down before its
  // wake-ups and the waiter's frame goes while its wait is dropped.
  auto other = std::make_shared<Wakeup>(rt->executor());
  rt->spawn([](std::shared_ptr<Teardown> t) -> asio::awaitable<void> {
      HoldsTeardown hold{t};
      auto w = std::make_shared<Wakeup>(co_await asio::this_coro::executor);
      {
        std::lock_guard lock(t->m);
        t->waiting = true;
      }
      t->cv.notify_all();
      co_await w->wait();
    }(t))
      .detach();
  {
    std::unique_lock lock(t->m);
    ASSERT_TRUE(t->cv.wait_for(lock, 5s, [&] { return t->waiting; }));
  }
  std::thread waker([&] {
    {
      std::unique_lock lock(t->m);
      if (!t->cv.wait_for(lock, 5s, [&] { return t->started; })) return;
    }
    other->wake();
    {
      std::lock_guard lock(t->m);
      t->wake_returned = true;
    }
    t->cv.notify_all();
  });
  rt.reset();
  waker.join();
  std::lock_guard lock(t->m);
  EXPECT_TRUE(t->started);
  EXPECT_TRUE(t->wake_returned);
  EXPECT_FALSE(t->waited_out) << "the frame's teardown waited out its limit for the other thread's wake";
}

}  // namespace
}  // namespace pn

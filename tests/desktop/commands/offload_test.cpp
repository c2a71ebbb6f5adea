#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "commands/offload.hpp"
#include "commands/runtime.hpp"
#include "support/harness.hpp"
#include "support/session_fixture.hpp"

namespace pn::desktop {
namespace {

// Holds bodies until released; counts those that have started.
class Gate {
 public:
  void enter() {
    std::unique_lock lock(mutex_);
    ++inside_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  bool wait_inside(int n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return inside_ >= n; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int inside_ = 0;
  bool open_ = false;
};

asio::awaitable<void> offloaded(std::shared_ptr<Gate> gate, int n, std::shared_ptr<std::promise<std::string>> done) {
  std::function<std::string()> body = [gate, n] {
    gate->enter();
    return std::string(current_thread_name()) + "#" + std::to_string(n);
  };
  auto task = run_offloaded(std::move(body));
  auto r = co_await std::move(task);
  done->set_value(r ? *r : r.error().display());
}

TEST(Offload, BodiesRunOnTheirOwnNamedThreadsAllAtOnceWithoutHoldingTheRuntime) {
  // More blocked bodies than the runtime has workers: each has its own thread.
  constexpr int kCalls = 6;
  auto gate = std::make_shared<Gate>();
  std::vector<std::future<std::string>> results;
  for (int i = 0; i < kCalls; ++i) {
    auto done = std::make_shared<std::promise<std::string>>();
    results.push_back(done->get_future());
    shell_runtime().spawn(offloaded(gate, i, done));
  }
  ASSERT_TRUE(gate->wait_inside(kCalls));
  // The runtime still serves other tasks while every body blocks.
  auto ping = shell_runtime().spawn([]() -> asio::awaitable<int> { co_return 7; }());
  EXPECT_EQ(ping.wait(), 7);
  gate->open();
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(results[i].get(), "pn-desktop-offload#" + std::to_string(i));
}

// Calls one after another, as a page picking many files makes them, are
// served by the threads earlier calls left parked rather than by a new
// thread each (a thread that has not parked yet when the next call comes
// costs one more thread, hence the margin).
TEST(Offload, CallsOneAfterAnotherReuseTheParkedThreads) {
  constexpr int kCalls = 20;
  std::set<long> threads;
  for (int i = 0; i < kCalls; ++i) {
    std::function<long()> body = [] { return static_cast<long>(::gettid()); };
    auto r = shell_runtime().block_on(run_offloaded(std::move(body)));
    ASSERT_TRUE(r);
    threads.insert(*r);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_LT(threads.size(), static_cast<std::size_t>(kCalls / 2));
}

// A caller that quits on the answer (the headless host closing after its
// last reply) must find nothing the body captured still held on the offload
// thread. The capture's release waits a little for an answer that came too
// early, so an answer sent before it is seen every time.
TEST(Offload, WhatTheBodyCapturedIsReleasedBeforeTheAnswer) {
  struct Sync {
    std::mutex m;
    std::condition_variable cv;
    bool answered = false;
    bool released = false;
  };
  struct Held {
    std::shared_ptr<Sync> sync;
    ~Held() {
      std::unique_lock lock(sync->m);
      sync->cv.wait_for(lock, std::chrono::milliseconds(500), [&] { return sync->answered; });
      sync->released = true;
    }
  };
  auto sync = std::make_shared<Sync>();
  std::function<int()> body = [held = std::shared_ptr<Held>(new Held{sync})] { return held ? 7 : 0; };
  auto r = shell_runtime().block_on(run_offloaded(std::move(body)));
  bool released_at_answer = false;
  {
    std::lock_guard lock(sync->m);
    released_at_answer = sync->released;
    sync->answered = true;
  }
  sync->cv.notify_all();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 7);
  EXPECT_TRUE(released_at_answer);
}

TEST(Offload, ASenderDroppedWithoutSendingClosesTheChannel) {
  auto [tx, rx] = OneShot<int>::make();
  std::thread([t = std::move(tx)]() mutable { (void)t; }).join();
  auto got = shell_runtime().block_on([](OneShot<int>::Receiver r) -> asio::awaitable<std::optional<int>> {
    co_return co_await r.receive();
  }(std::move(rx)));
  EXPECT_FALSE(got);

  // A value sent before anybody waits is kept for the receiver.
  auto [tx2, rx2] = OneShot<int>::make();
  tx2.send(41);
  auto kept = shell_runtime().block_on([](OneShot<int>::Receiver r) -> asio::awaitable<std::optional<int>> {
    co_return co_await r.receive();
  }(std::move(rx2)));
  EXPECT_EQ(kept, 41);
}

// A command queued behind a full pool holds the session only weakly, its
// task included: the session closes meanwhile, and the command is answered
// when its turn comes.
TEST(Offload, ACommandQueuedBehindAFullPoolKeepsNoClosedSessionAlive) {
  pn::test::SessionFixture f;
  test::Harness h;
  *h.state().session.lock() = f.open();
  auto gate = std::make_shared<Gate>();
  std::vector<std::future<std::string>> fillers;
  for (std::size_t i = 0; i < kOffloadCeiling; ++i) {
    auto done = std::make_shared<std::promise<std::string>>();
    fillers.push_back(done->get_future());
    shell_runtime().spawn(offloaded(gate, static_cast<int>(i), done));
  }
  struct Opens {
    std::shared_ptr<Gate> gate;
    ~Opens() { gate->open(); }
  } opens{gate};
  ASSERT_TRUE(gate->wait_inside(static_cast<int>(kOffloadCeiling)));

  auto done = std::make_shared<std::promise<Reply>>();
  auto answer = done->get_future();
  auto inv = h.invocation("set_download_dir", R"({"path": ")" + (f.scratch_dir() / "dl").string() + R"("})");
  inv.resolver = Resolver([done](Reply r) { done->set_value(std::move(r)); });
  h.dispatcher.invoke(std::move(inv));
  for (int i = 0; i < 2000 && offload_pool().queued() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(offload_pool().queued(), 1u);

  // The state lets go of the session, and it closes while the command waits.
  std::shared_ptr<CoreSession> session = std::exchange(*h.state().session.lock(), nullptr);
  f.session.reset();
  auto closed = CoreSession::close(std::move(session), std::chrono::seconds(5));
  EXPECT_TRUE(closed) << closed.error().display();

  gate->open();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const Reply reply = answer.get();
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.value["code"], "Cancelled") << reply.value.dump();
  for (auto& filler : fillers) filler.get();
}

}  // namespace
}  // namespace pn::desktop

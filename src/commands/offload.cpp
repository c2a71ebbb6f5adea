#include "commands/offload.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>

#include "commands/command.hpp"

namespace pn::desktop {

namespace {

// How long a thread stays parked for the next call before it exits.
constexpr auto kParkedFor = std::chrono::seconds(10);

struct OffloadThreads {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  std::size_t idle = 0;
};

// Never destroyed, so that a parked thread cannot outlive it at process exit.
OffloadThreads& offload_threads() {
  static auto* threads = new OffloadThreads;
  return *threads;
}

void serve_while_parked(OffloadThreads& t) {
  std::unique_lock lock(t.m);
  for (;;) {
    ++t.idle;
    const bool got = t.cv.wait_for(lock, kParkedFor, [&] { return !t.jobs.empty(); });
    --t.idle;
    if (!got) return;
    std::function<void()> job = std::move(t.jobs.front());
    t.jobs.pop_front();
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
  }
}

}  // namespace

std::size_t offload_stack_size() {
  static const std::size_t size = default_thread_stack_size();
  return size;
}

Status start_offload_job(std::function<void()> job) {
  auto& t = offload_threads();
  {
    std::lock_guard lock(t.m);
    // Every queued job has an idle thread of its own to take it.
    if (t.idle > t.jobs.size()) {
      t.jobs.push_back(std::move(job));
      t.cv.notify_one();
      return {};
    }
  }
  auto thread = spawn_os_thread(
      kOffloadThreadName,
      [first = std::move(job)]() mutable {
        first();
        first = nullptr;
        serve_while_parked(offload_threads());
      },
      offload_stack_size());
  if (!thread) return std::unexpected(std::move(thread.error()));
  thread->detach();
  return {};
}

asio::awaitable<Outcome> run_offloaded_null(std::function<Status()> body) {
  auto offloaded = run_offloaded(std::move(body));
  auto ran = co_await std::move(offloaded);
  if (!ran) co_return reject(ran.error());
  if (!*ran) co_return reject(ran->error());
  co_return Json(nullptr);
}

}  // namespace pn::desktop

#include "platform/async_runtime/safe_runtime.hpp"

#include <pthread.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "domain/panic.hpp"
#include "obs/log/log.hpp"
#include "platform/thread/os_thread.hpp"

namespace pn {

struct SafeRuntime::Inner {
  explicit Inner(const RuntimeOptions& o)
      : ctx(static_cast<int>(o.worker_threads)),
        work(asio::make_work_guard(ctx)),
        pool(o.max_blocking_threads, o.blocking_keep_alive, o.thread_name),
        clock(o.clock ? o.clock : system_clock()),
        workers_wanted(o.worker_threads),
        thread_name(o.thread_name) {}

  asio::io_context ctx;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  async_runtime::BlockingPool pool;
  std::shared_ptr<Clock> clock;
  std::size_t workers_wanted;
  std::string thread_name;
  std::vector<std::thread> workers;
};

namespace async_runtime::detail {
namespace {
// The io_context this thread drives as a runtime worker, if any.
thread_local asio::io_context* t_worker_ctx = nullptr;
}  // namespace

bool on_runtime_worker() { return t_worker_ctx != nullptr; }
bool in_runtime_context() { return t_worker_ctx != nullptr || BlockingPool::on_pool_thread(); }

void panic_from_exception(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    panic(ex.what());
  } catch (...) {
    panic("panic payload is not a string");
  }
}

bool is_cancellation(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& ex) {
    return ex.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

struct WorkerScope {
  explicit WorkerScope(asio::io_context* ctx) : saved(t_worker_ctx) { t_worker_ctx = ctx; }
  ~WorkerScope() { t_worker_ctx = saved; }
  asio::io_context* saved;
};

}  // namespace async_runtime::detail

Result<std::shared_ptr<SafeRuntime>> SafeRuntime::build(RuntimeOptions options) {
  if (options.worker_threads == 0) return fail(ErrorKind::Internal, "build runtime: worker_threads must be at least 1");
  auto inner = std::make_shared<Inner>(options);
  try {
    for (std::size_t i = 0; i < inner->workers_wanted; ++i) {
      // Workers hold the inner state so a background shutdown can outlive the handle.
      inner->workers.emplace_back([in = inner] {
        name_current_thread(in->thread_name);
        async_runtime::detail::WorkerScope scope(&in->ctx);
        in->ctx.run();
      });
      name_std_thread(inner->workers.back(), inner->thread_name);
    }
  } catch (const std::system_error& e) {
    inner->ctx.stop();
    for (auto& t : inner->workers) t.join();
    return fail(ErrorKind::Internal, "build runtime: {}", e.what());
  }
  return std::shared_ptr<SafeRuntime>(new SafeRuntime(std::move(inner)));
}

SafeRuntime::~SafeRuntime() {
  std::shared_ptr<Inner> inner = std::move(inner_);
  if (!inner) return;
  inner->work.reset();
  inner->ctx.stop();
  if (async_runtime::detail::in_runtime_context()) {
    // Dropped from inside the runtime: nothing here may wait for its threads.
    // Each worker and running blocking job holds the state until it returns.
    for (auto& t : inner->workers) t.detach();
    inner->pool.shutdown(false);
    return;
  }
  for (auto& t : inner->workers) t.join();
  inner->pool.shutdown(true);
}

SafeRuntime::Inner& SafeRuntime::rt() {
  if (!inner_) panic("SafeRuntime used after drop");
  return *inner_;
}

asio::io_context& SafeRuntime::context() { return rt().ctx; }
async_runtime::BlockingPool& SafeRuntime::pool() { return rt().pool; }
std::shared_ptr<void> SafeRuntime::keepalive() {
  rt();
  return inner_;
}
asio::any_io_executor SafeRuntime::executor() { return rt().ctx.get_executor(); }
Clock& SafeRuntime::clock() { return *rt().clock; }
std::shared_ptr<Clock> SafeRuntime::clock_handle() { return rt().clock; }
std::size_t SafeRuntime::worker_count() { return rt().workers_wanted; }

namespace async_runtime {

namespace {
// A closure quicker than this ends before its stand-in starts scheduling.
constexpr auto kStandinDelay = std::chrono::milliseconds(2);

struct Standin {
  enum Phase : int { Waiting, Scheduling, Dismissed };
  std::mutex m;
  std::condition_variable cv;
  std::atomic<int> phase{Waiting};
  std::atomic<bool> done{false};  // the closure returned
  std::atomic<bool> left{false};  // the stand-in stopped scheduling
};

// Threads the stand-ins run on, parked between calls: a new thread for every
// blocking call cost a clone and an exit each time, for a stand-in that is
// mostly dismissed at once. Never destroyed, so that a parked thread cannot
// outlive it at process exit. A stand-in bears the name of the thread it
// stands in for, as a thread started for it did; a parked one is "pn-spare".
struct SpareJob {
  std::string name;
  std::function<void()> run;
};
struct SpareThreads {
  std::mutex m;
  std::condition_variable cv;
  std::deque<SpareJob> jobs;
  std::size_t idle = 0;
};
constexpr auto kSpareKeepAlive = std::chrono::seconds(5);

SpareThreads& spares() {
  static auto* s = new SpareThreads;
  return *s;
}

std::string kernel_thread_name() {
  std::array<char, 16> name{};
  if (::pthread_getname_np(::pthread_self(), name.data(), name.size()) != 0) return {};
  return name.data();
}

void run_spare_job(SpareJob& job) {
  ::pthread_setname_np(::pthread_self(), job.name.c_str());
  job.run();
  job.run = nullptr;  // what it holds goes before the thread parks
  ::pthread_setname_np(::pthread_self(), "pn-spare");
}

// Runs the job on a parked thread, or on a new one that parks afterwards.
void on_spare_thread(std::function<void()> run) {
  SpareJob job{kernel_thread_name(), std::move(run)};
  auto& s = spares();
  {
    std::lock_guard lock(s.m);
    if (s.idle > s.jobs.size()) {
      s.jobs.push_back(std::move(job));
      s.cv.notify_one();
      return;
    }
  }
  std::thread([first = std::move(job)]() mutable {
    run_spare_job(first);
    auto& s = spares();
    std::unique_lock lock(s.m);
    for (;;) {
      ++s.idle;
      const bool got = s.cv.wait_for(lock, kSpareKeepAlive, [&] { return !s.jobs.empty(); });
      --s.idle;
      if (!got) return;
      SpareJob next = std::move(s.jobs.front());
      s.jobs.pop_front();
      lock.unlock();
      run_spare_job(next);
      lock.lock();
    }
  }).detach();
}
}  // namespace

void run_blocking_impl(std::function<void()> closure) {
  asio::io_context* ctx = detail::t_worker_ctx;
  if (ctx == nullptr) {
    closure();
    return;
  }
  // Hand this worker's scheduling to a stand-in thread should the closure
  // block for long. A quick closure dismisses the stand-in before it starts
  // and goes on without waiting for it; one that started is woken inside the
  // scheduler with no-op handlers, so the caller goes on at once rather than
  // when the scheduler's wait runs out.
  auto st = std::make_shared<Standin>();
  on_spare_thread([ctx, st] {
    {
      std::unique_lock lock(st->m);
      st->cv.wait_for(lock, kStandinDelay, [&] { return st->done.load(); });
    }
    int waiting = Standin::Waiting;
    if (!st->phase.compare_exchange_strong(waiting, Standin::Scheduling)) return;  // dismissed: ctx untouched
    {
      detail::WorkerScope scope(ctx);
      while (!st->done.load() && !ctx->stopped()) ctx->run_one_for(std::chrono::milliseconds(20));
    }
    std::lock_guard lock(st->m);
    st->left.store(true);
    st->cv.notify_all();
  });
  {
    detail::WorkerScope plain(nullptr);  // the closure may block_on like any plain thread
    closure();
  }
  {
    std::lock_guard lock(st->m);
    st->done.store(true);
    st->cv.notify_all();
  }
  int waiting = Standin::Waiting;
  if (st->phase.compare_exchange_strong(waiting, Standin::Dismissed)) return;
  // The stand-in is scheduling: it is woken inside the scheduler until it
  // has left it, and touches the context no more after that.
  std::unique_lock lock(st->m);
  while (!st->left.load()) {
    lock.unlock();
    asio::post(*ctx, [] {});
    lock.lock();
    st->cv.wait_for(lock, std::chrono::microseconds(200), [&] { return st->left.load(); });
  }
}

asio::awaitable<void> run_client_callback(SafeRuntime& rt, std::function<void()> callback) {
  auto finished = co_await rt.spawn_blocking(std::move(callback));
  if (!finished) {
    log::warn("pn::svc::runtime", {{"error", "the blocking task was cancelled before the callback finished"}},
              "a client callback panicked");
  }
}

}  // namespace async_runtime
}  // namespace pn

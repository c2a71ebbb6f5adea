#include "platform/async_runtime/safe_runtime.hpp"

#include <pthread.h>
#include <sys/timerfd.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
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
        pool(o.max_blocking_threads, o.blocking_keep_alive,
             o.blocking_thread_name.empty() ? o.thread_name : o.blocking_thread_name),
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

// Returns once no stand-in of `ctx` is left to touch it.
void wait_for_standins(asio::io_context& ctx);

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
        async_runtime::detail::wait_for_standins(in->ctx);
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
// A closure quicker than this ends without a stand-in.
constexpr auto kStandinDelay = std::chrono::milliseconds(2);

// One blocking call on a runtime worker. Its stand-in, once started, drives
// the worker's context until the closure is done, then says it has left.
struct Standin {
  asio::io_context* ctx = nullptr;
  pthread_t worker{};
  std::chrono::steady_clock::time_point due;
  std::mutex m;
  std::condition_variable cv;
  std::atomic<bool> done{false};  // the closure returned
  bool left = false;              // the stand-in stopped scheduling
  bool nested = false;            // the handler it runs is in a blocking call of its own
};

// The stand-in this thread is, while it schedules.
thread_local Standin* t_standin = nullptr;

// The stand-ins that may still touch a context. Its workers wait for them
// before they end, so the context outlives each one, also when the call a
// stand-in served went on without waiting for it.
class StandinsOut final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit StandinsOut(asio::execution_context& owner) : service(owner) {}
  void enter() {
    std::lock_guard lock(m_);
    ++count_;
  }
  void leave() {
    std::lock_guard lock(m_);
    if (--count_ == 0) cv_.notify_all();
  }
  void wait_none() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return count_ == 0; });
  }

 private:
  void shutdown() override {}
  std::mutex m_;
  std::condition_variable cv_;
  std::size_t count_ = 0;
};

// Threads the stand-ins run on, parked between calls: a new thread for every
// stand-in cost a clone and an exit each time. Never destroyed, so that a
// parked thread cannot outlive it at process exit. A stand-in bears the name
// of the thread it stands in for; a parked one is "pn-spare".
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

std::string thread_name_of(pthread_t t) {
  std::array<char, 16> name{};
  if (::pthread_getname_np(t, name.data(), name.size()) != 0) return {};
  return name.data();
}

void run_spare_job(SpareJob& job) {
  ::pthread_setname_np(::pthread_self(), job.name.c_str());
  job.run();
  job.run = nullptr;  // what it holds goes before the thread parks
  // So does OpenSSL's state of this thread (its error queue, its random
  // generators): a parked thread lives on at process exit, after libcrypto's
  // exit handler has freed the tables that state hangs on.
  OPENSSL_thread_stop();
  ::pthread_setname_np(::pthread_self(), "pn-spare");
}

// Runs the job on a parked thread, or on a new one that parks afterwards.
void on_spare_thread(SpareJob job) {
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

void start_standin(std::shared_ptr<Standin> st) {
  auto& out = asio::use_service<StandinsOut>(*st->ctx);
  out.enter();
  std::string name = thread_name_of(st->worker);
  on_spare_thread({std::move(name), [st = std::move(st), out = &out] {
                     {
                       detail::WorkerScope scope(st->ctx);
                       t_standin = st.get();
                       while (!st->done.load() && !st->ctx->stopped())
                         st->ctx->run_one_for(std::chrono::milliseconds(20));
                       t_standin = nullptr;
                     }
                     {
                       std::lock_guard lock(st->m);
                       st->left = true;
                       st->cv.notify_all();
                     }
                     out->leave();
                   }});
}

// Marks a stand-in whose handler blocks in a call of its own for as long as
// that call lasts.
class NestedCall {
 public:
  explicit NestedCall(Standin* outer) : outer_(outer) { mark(true); }
  ~NestedCall() { mark(false); }
  NestedCall(const NestedCall&) = delete;
  NestedCall& operator=(const NestedCall&) = delete;

 private:
  void mark(bool on) {
    if (outer_ == nullptr) return;
    std::lock_guard lock(outer_->m);
    outer_->nested = on;
    outer_->cv.notify_all();
  }
  Standin* outer_;
};

// The blocking calls still running, oldest first, and one thread asleep on a
// timer armed for the oldest one's due time: a call that returns before then
// only takes itself off the list, and no other thread wakes for it. Never
// destroyed, like the spare threads.
class StandinTimer {
 public:
  static StandinTimer& get() {
    static auto* t = new StandinTimer;
    return *t;
  }

  // False when there is no timer: the caller starts its stand-in at once.
  bool watch(const std::shared_ptr<Standin>& st) {
    if (fd_ < 0) return false;
    std::lock_guard lock(m_);
    st->due = std::chrono::steady_clock::now() + kStandinDelay;
    pending_.push_back(st);
    if (pending_.size() == 1) arm(st->due);
    return true;
  }

  // True when the call was still on the list, so no stand-in started for it.
  bool dismiss(const Standin* st) {
    std::lock_guard lock(m_);
    auto it = std::find_if(pending_.begin(), pending_.end(), [&](const auto& p) { return p.get() == st; });
    if (it == pending_.end()) return false;
    pending_.erase(it);
    if (pending_.empty()) arm({});
    return true;
  }

 private:
  StandinTimer() : fd_(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC)) {
    if (fd_ < 0) return;
    try {
      std::thread([this] {
        ::pthread_setname_np(::pthread_self(), "pn-standin");
        run();
      }).detach();
    } catch (const std::system_error&) {
      ::close(fd_);
      fd_ = -1;
    }
  }

  // Arms the timer for `at` (steady clock), or disarms it for the epoch.
  void arm(std::chrono::steady_clock::time_point at) {
    itimerspec spec{};
    if (at != std::chrono::steady_clock::time_point{}) {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
      spec.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
      spec.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
      if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;
    }
    ::timerfd_settime(fd_, TFD_TIMER_ABSTIME, &spec, nullptr);
  }

  void run() {
    std::vector<std::shared_ptr<Standin>> due;
    for (;;) {
      std::uint64_t expirations = 0;
      if (::read(fd_, &expirations, sizeof expirations) < 0 && errno != EINTR && errno != EAGAIN) {
        log::warn("pn::svc::runtime", {{"errno", std::to_string(errno)}}, "the stand-in timer failed");
        std::this_thread::sleep_for(kStandinDelay);
      }
      {
        std::lock_guard lock(m_);
        const auto now = std::chrono::steady_clock::now();
        while (!pending_.empty() && pending_.front()->due <= now) {
          due.push_back(std::move(pending_.front()));
          pending_.pop_front();
        }
        // Re-armed also when an older call left early and the timer fired for it.
        if (!pending_.empty()) arm(pending_.front()->due);
      }
      for (auto& st : due) start_standin(std::move(st));
      due.clear();
    }
  }

  int fd_ = -1;
  std::mutex m_;
  std::deque<std::shared_ptr<Standin>> pending_;
};
}  // namespace

void refuse_on_runtime_worker(std::string_view what) {
  if (detail::on_runtime_worker())
    panic(fmt::format("{} blocks its caller: it is never called on a runtime worker", what));
}

void run_blocking_impl(std::function<void()> closure) {
  asio::io_context* ctx = detail::t_worker_ctx;
  if (ctx == nullptr) {
    closure();
    return;
  }
  // Hand this worker's scheduling to a stand-in thread should the closure
  // block for long. A quick closure ends before its stand-in is due and goes
  // on without one; one that started is woken inside the scheduler with
  // no-op handlers, so the caller goes on at once rather than when the
  // scheduler's wait runs out.
  const NestedCall nested(t_standin);
  auto st = std::make_shared<Standin>();
  st->ctx = ctx;
  st->worker = ::pthread_self();
  auto& timer = StandinTimer::get();
  const bool watched = timer.watch(st);
  if (!watched) start_standin(st);
  {
    detail::WorkerScope plain(nullptr);  // the closure may block_on like any plain thread
    closure();
  }
  if (watched && timer.dismiss(st.get())) return;
  st->done.store(true);
  // The stand-in is scheduling, or about to: it is woken inside the
  // scheduler until it has left it. One whose handler is itself in a
  // blocking call leaves only when that call returns, which may wait on
  // this caller's task: the caller goes on, and the stand-in leaves after
  // that handler (the workers wait for it before they end).
  std::unique_lock lock(st->m);
  while (!st->left && !st->nested) {
    lock.unlock();
    asio::post(*ctx, [] {});
    lock.lock();
    st->cv.wait_for(lock, std::chrono::microseconds(200), [&] { return st->left || st->nested; });
  }
}

}  // namespace async_runtime

namespace async_runtime::detail {
void wait_for_standins(asio::io_context& ctx) { asio::use_service<StandinsOut>(ctx).wait_none(); }
}  // namespace async_runtime::detail

namespace async_runtime {

asio::awaitable<void> run_client_callback(SafeRuntime& rt, std::function<void()> callback) {
  auto finished = co_await rt.spawn_blocking(std::move(callback));
  if (!finished) {
    log::warn("pn::svc::runtime", {{"error", "the blocking task was cancelled before the callback finished"}},
              "a client callback panicked");
  }
}

}  // namespace async_runtime
}  // namespace pn

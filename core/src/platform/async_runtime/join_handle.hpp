#pragma once
// The handle of a spawned task: abort it, wait for it from a plain thread, or
// await it from another task. Dropping the handle detaches the task.

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/async_runtime/blocking_pool.hpp"

namespace pn {

namespace async_runtime {
// Declared with SafeRuntime (safe_runtime.hpp).
void refuse_on_runtime_worker(std::string_view what);
}  // namespace async_runtime

namespace async_runtime::detail {

template <class T>
using ValueOf = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

[[noreturn]] void panic_from_exception(std::exception_ptr e);

}  // namespace async_runtime::detail

template <class T>
class JoinHandle {
 public:
  using Value = async_runtime::detail::ValueOf<T>;

  struct State {
    explicit State(boost::asio::strand<boost::asio::io_context::executor_type> s) : strand(std::move(s)) {}

    bool abort_requested() const {
      std::lock_guard lock(mutex);
      return aborting;
    }

    // Called once: with the value, or with nothing when the task was aborted or dropped.
    void finish(std::optional<Value> v) {
      std::vector<std::shared_ptr<boost::asio::steady_timer>> to_wake;
      {
        std::lock_guard lock(mutex);
        if (done) return;
        done = true;
        value = std::move(v);
        to_wake.swap(joiners);
      }
      cv.notify_all();
      // Each timer goes with its post: a joiner's runtime may end as soon as
      // the joiner is woken, and its timer must not be dropped here after that.
      for (auto& t : to_wake) {
        auto ex = t->get_executor();
        boost::asio::post(ex, [t = std::move(t)] { t->cancel(); });
      }
    }

    boost::asio::strand<boost::asio::io_context::executor_type> strand;
    boost::asio::cancellation_signal signal;  // touched only on the strand
    mutable std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    bool aborting = false;
    std::optional<Value> value;
    std::vector<std::shared_ptr<boost::asio::steady_timer>> joiners;
  };

  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<State> s) : state_(std::move(s)) {}

  // Cancels the task at its next suspension point.
  void abort() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->done) return;
      state_->aborting = true;
    }
    auto s = state_;
    boost::asio::post(s->strand, [s] { s->signal.emit(boost::asio::cancellation_type::all); });
  }

  bool is_finished() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->done;
  }

  // Blocks a plain thread until the task ends: its value, or nothing when it
  // was aborted or dropped. Refused (the process ends) on a runtime worker,
  // like block_on.
  std::optional<Value> wait() {
    async_runtime::refuse_on_runtime_worker("JoinHandle::wait");
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    state_->cv.wait(lock, [&] { return state_->done; });
    return state_->value;
  }

  // Awaits the task from another task.
  boost::asio::awaitable<std::optional<Value>> join() {
    if (!state_) co_return std::nullopt;
    auto timer = std::make_shared<boost::asio::steady_timer>(co_await boost::asio::this_coro::executor,
                                                             boost::asio::steady_timer::time_point::max());
    {
      std::lock_guard lock(state_->mutex);
      if (state_->done) co_return state_->value;
      state_->joiners.push_back(timer);
    }
    co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    std::lock_guard lock(state_->mutex);
    if (!state_->done) co_return std::nullopt;  // the join itself was cancelled
    co_return state_->value;
  }

  void detach() { state_.reset(); }

 private:
  std::shared_ptr<State> state_;
};

namespace async_runtime::detail {

// Finishes the handle's state exactly once: with the task's value, or with
// nothing when the task frame is destroyed without completing.
template <class T>
struct Completer {
  explicit Completer(std::shared_ptr<typename JoinHandle<T>::State> s) : state(std::move(s)) {}
  ~Completer() { state->finish(std::nullopt); }
  void complete(ValueOf<T> v) {
    if (state->abort_requested()) return;  // an aborted task's value is dropped
    state->finish(std::move(v));
  }
  std::shared_ptr<typename JoinHandle<T>::State> state;
};

template <class F, class Handler>
struct PoolJob final : BlockingJobBase {
  using V = ValueOf<std::invoke_result_t<F>>;
  PoolJob(F f, Handler h, std::shared_ptr<void> k) : keep(std::move(k)), fn(std::move(f)), handler(std::move(h)) {}
  ~PoolJob() override {
    if (handler) deliver(std::nullopt);
  }
  void run() override {
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
        fn();
        deliver(V{});
      } else {
        deliver(fn());
      }
    } catch (...) {
      panic_from_exception(std::current_exception());
    }
  }
  void deliver(std::optional<V> v) {
    auto h = std::move(*handler);
    handler.reset();
    auto ex = boost::asio::get_associated_executor(h);
    boost::asio::post(ex, [h = std::move(h), v = std::move(v)]() mutable { std::move(h)(std::move(v)); });
  }
  std::shared_ptr<void> keep;  // the runtime the handler posts back to; released last
  F fn;
  std::optional<Handler> handler;
};

template <class F>
struct InitiateBlocking {
  BlockingPool* pool;
  F fn;
  std::shared_ptr<void> keep;
  template <class Handler>
  void operator()(Handler handler) {
    pool->submit(std::make_unique<PoolJob<F, Handler>>(std::move(fn), std::move(handler), std::move(keep)));
  }
};

}  // namespace async_runtime::detail
}  // namespace pn

#pragma once
// SafeRuntime: the core's one asynchronous runtime (Asio, two worker threads,
// a blocking pool), shared by handle. Synchronous verbs block on it from plain
// threads; long-lived work is spawned on it. Dropping the last handle from a
// runtime thread shuts it down in the background; from a plain thread it
// waits for the workers.

#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "domain/panic.hpp"
#include "domain/pn_error.hpp"
#include "platform/async_runtime/blocking_pool.hpp"
#include "platform/async_runtime/join_handle.hpp"
#include "platform/clock/clock.hpp"

namespace pn {

namespace asio = boost::asio;

namespace async_runtime::detail {
// Whether the calling thread drives asynchronous tasks of a SafeRuntime.
bool on_runtime_worker();
// Worker or blocking-pool thread: a drop here must not wait for the runtime.
bool in_runtime_context();
[[noreturn]] void panic_from_exception(std::exception_ptr e);
// Whether an exception is the cancellation of an aborted task.
bool is_cancellation(std::exception_ptr e);
}  // namespace async_runtime::detail

struct RuntimeOptions {
  std::size_t worker_threads = 2;
  std::size_t max_blocking_threads = 512;
  std::chrono::milliseconds blocking_keep_alive{10'000};
  std::shared_ptr<Clock> clock;  // the system clock when empty
  std::string thread_name = "pn-runtime";  // the workers, and the blocking threads unless named below
  std::string blocking_thread_name;         // empty: as the workers
};

class SafeRuntime {
 public:
  // Builds the runtime; the error is Internal "build runtime: {}".
  static Result<std::shared_ptr<SafeRuntime>> build(RuntimeOptions options = {});
  ~SafeRuntime();

  SafeRuntime(const SafeRuntime&) = delete;
  SafeRuntime& operator=(const SafeRuntime&) = delete;

  // Drives the awaitable to completion and returns its output. Refused (the
  // process ends) on a thread that drives asynchronous tasks itself.
  template <class T>
  T block_on(asio::awaitable<T> aw);

  // Schedules the awaitable as a task on its own strand. Dropping the handle
  // detaches the task.
  template <class T>
  JoinHandle<T> spawn(asio::awaitable<T> aw);

  // Runs a blocking function on the blocking pool and waits for it; nothing
  // when the job was dropped before it ran (the runtime shut down).
  template <class F>
  auto spawn_blocking(F f) -> asio::awaitable<std::optional<async_runtime::detail::ValueOf<std::invoke_result_t<F>>>>;

  asio::any_io_executor executor();
  Clock& clock();
  std::shared_ptr<Clock> clock_handle();
  std::size_t worker_count();

 private:
  struct Inner;
  explicit SafeRuntime(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  Inner& rt();
  asio::io_context& context();
  async_runtime::BlockingPool& pool();
  std::shared_ptr<void> keepalive();

  std::shared_ptr<Inner> inner_;  // the slot: emptied only by the destructor
};

namespace async_runtime {

// Ends the process on a runtime worker, where a verb that blocks its caller
// would stall the tasks it waits for; `what` names the verb. For waits that
// do not go through block_on, which refuses by itself.
void refuse_on_runtime_worker(std::string_view what);

// Runs a blocking closure from inside asynchronous code. On a worker of a
// SafeRuntime another thread takes over its scheduling while the closure
// runs; anywhere else the closure simply runs.
void run_blocking_impl(std::function<void()> closure);

template <class F>
auto run_blocking(F&& f) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    run_blocking_impl([&] { f(); });
  } else {
    std::optional<R> out;
    run_blocking_impl([&] { out.emplace(f()); });
    return std::move(*out);
  }
}

// Runs a client callback on the runtime's blocking pool and waits for it. A
// callback that never finished (its job was dropped) is logged and the caller
// goes on.
asio::awaitable<void> run_client_callback(SafeRuntime& rt, std::function<void()> callback);

}  // namespace async_runtime

// ---------------------------------------------------------------------------

template <class T>
T SafeRuntime::block_on(asio::awaitable<T> aw) {
  asio::io_context& ctx = context();
  if (async_runtime::detail::on_runtime_worker())
    panic(
        "Cannot block_on from a thread that is driving asynchronous tasks (a runtime worker); block_on is for plain "
        "threads");
  std::promise<async_runtime::detail::ValueOf<T>> done;
  auto result = done.get_future();
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(asio::make_strand(ctx), std::move(aw), [&done](std::exception_ptr e) {
      if (e) async_runtime::detail::panic_from_exception(e);
      done.set_value({});
    });
    result.get();
  } else {
    asio::co_spawn(asio::make_strand(ctx), std::move(aw), [&done](std::exception_ptr e, T value) {
      if (e) async_runtime::detail::panic_from_exception(e);
      done.set_value(std::move(value));
    });
    return result.get();
  }
}

template <class T>
JoinHandle<T> SafeRuntime::spawn(asio::awaitable<T> aw) {
  auto strand = asio::make_strand(context());
  auto state = std::make_shared<typename JoinHandle<T>::State>(strand);
  auto completion = std::make_shared<async_runtime::detail::Completer<T>>(state);
  auto slot = state->signal.slot();
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(strand, std::move(aw), asio::bind_cancellation_slot(slot, [completion](std::exception_ptr e) {
                     if (e && !(completion->state->abort_requested() && async_runtime::detail::is_cancellation(e)))
                       async_runtime::detail::panic_from_exception(e);
                     if (e) return;  // aborted: the completer reports it when dropped
                     completion->complete({});
                   }));
  } else {
    asio::co_spawn(strand, std::move(aw),
                   asio::bind_cancellation_slot(slot, [completion](std::exception_ptr e, T value) {
                     if (e && !(completion->state->abort_requested() && async_runtime::detail::is_cancellation(e)))
                       async_runtime::detail::panic_from_exception(e);
                     if (e) return;
                     completion->complete(std::move(value));
                   }));
  }
  return JoinHandle<T>(std::move(state));
}

template <class F>
auto SafeRuntime::spawn_blocking(F f)
    -> asio::awaitable<std::optional<async_runtime::detail::ValueOf<std::invoke_result_t<F>>>> {
  using V = async_runtime::detail::ValueOf<std::invoke_result_t<F>>;
  // A named initiation: g++ 12 mishandles lambda temporaries with owning
  // captures inside a co_await expression (they are destroyed twice).
  async_runtime::detail::InitiateBlocking<F> init{&pool(), std::move(f), keepalive()};
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<V>)>(std::move(init),
                                                                                                asio::use_awaitable);
}

}  // namespace pn

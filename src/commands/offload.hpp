#pragma once
// The blocking part of an asynchronous command runs on an operating-system
// thread, "pn-desktop-offload", and hands its result back over a one-shot
// channel while the command's task waits without blocking the runtime. The
// threads come from one pool with a ceiling (README.md says why it is what
// it is): past it a body waits in a queue, in the order the calls came.
// Nobody joins them, and a body whose caller has gone still runs to its
// end, its result dropped.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "domain/pn_error.hpp"
#include "commands/offload_pool.hpp"
#include "platform/thread/os_thread.hpp"

namespace pn::desktop {

namespace asio = boost::asio;

inline constexpr const char* kOffloadThreadName = "pn-desktop-offload";

// The offload threads' stack size: the runtime's minimum-stack setting as
// read on first use, kept for the life of the process.
std::size_t offload_stack_size();

// The most pooled offload threads at once.
inline constexpr std::size_t kOffloadCeiling = 16;

// The local lane's ceiling: its bodies end in milliseconds (a PIN's hash is
// the longest), so a few threads keep up with any page.
inline constexpr std::size_t kLocalOffloadCeiling = 4;

// The process's pool: the ceiling, threads parked 10 s after their job for
// the next call (a page picking two thousand files makes two thousand calls).
OffloadPool& offload_pool();
// The local lane's own pool, beside it.
OffloadPool& local_offload_pool();
// Closes both pools at the process's exit, once no command can come: a
// thread parked for the next call would hold the exit for its whole park.
void close_offload_pools();

// A single value from one thread to one waiting task. Dropping the sender
// without sending closes the channel.
template <class T>
class OneShot {
  // The waiting task's handler, with the executor it resumes on.
  struct Waiter {
    asio::any_io_executor executor;
    asio::any_completion_handler<void(std::optional<T>)> handler;
  };

  struct State {
    std::mutex mutex;
    std::optional<T> value;
    bool closed = false;
    bool receiver_gone = false;
    std::optional<Waiter> waiter;

    void finish(std::optional<T> v) {
      std::optional<Waiter> h;
      {
        std::lock_guard lock(mutex);
        if (closed) return;
        closed = true;
        if (!waiter) {
          if (!receiver_gone) value = std::move(v);
          return;
        }
        h = std::move(waiter);
        waiter.reset();
      }
      deliver(std::move(*h), std::move(v));
    }
  };

  static void deliver(Waiter w, std::optional<T> v) {
    asio::post(w.executor, [h = std::move(w.handler), v = std::move(v)]() mutable { std::move(h)(std::move(v)); });
  }

  struct Initiate {
    std::shared_ptr<State> state;
    template <class Handler>
    void operator()(Handler handler) {
      std::optional<T> ready;
      asio::any_io_executor ex = asio::get_associated_executor(handler);
      {
        std::lock_guard lock(state->mutex);
        if (!state->closed) {
          state->waiter.emplace(Waiter{std::move(ex), std::move(handler)});
          return;
        }
        ready = std::move(state->value);
        state->value.reset();
      }
      deliver(Waiter{std::move(ex), std::move(handler)}, std::move(ready));
    }
  };

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) = delete;
    ~Sender() {
      if (state_) state_->finish(std::nullopt);
    }
    void send(T v) {
      if (auto s = std::exchange(state_, nullptr)) s->finish(std::move(v));
    }

   private:
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    ~Receiver() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
      state_->value.reset();
    }
    // The value, or nothing when the sender was dropped without sending.
    asio::awaitable<std::optional<T>> receive() {
      Initiate init{state_};
      co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<T>)>(
          std::move(init), asio::use_awaitable);
    }

   private:
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<State>();
    return {Sender(s), Receiver(s)};
  }
};

// Runs `body` on a "pn-desktop-offload" thread of `pool` and waits for its
// result. Errors of the frame itself: Internal "spawn offload thread: {}"
// and Internal "offload thread exited: channel closed" (also for a body the
// pool dropped unrun at its shutdown).
template <class R>
asio::awaitable<Result<R>> run_offloaded_on(OffloadPool& pool, std::function<R()> body,
                                            Offload where = Offload::Pooled) {
  auto [tx, rx] = OneShot<R>::make();
  auto sender = std::make_shared<typename OneShot<R>::Sender>(std::move(tx));
  // The body and what it captured go before the answer does: a caller that
  // quits on the answer must not find this thread still holding them (a
  // core, say, torn down here while the process exits).
  std::function<void()> job = [sender, body = std::move(body)]() mutable {
    R result = body();
    body = nullptr;
    sender->send(std::move(result));
  };
  sender.reset();  // the job holds the only sender now
  auto started = where == Offload::Apart ? pool.submit_apart(std::move(job)) : pool.submit(std::move(job));
  if (!started) {
    std::string cause = started.error().message();
    if (constexpr std::string_view p = "failed to spawn thread: "; cause.starts_with(p)) cause.erase(0, p.size());
    co_return std::unexpected(PnError::internal("spawn offload thread: " + cause));
  }
  std::optional<R> out = co_await rx.receive();
  if (!out) co_return std::unexpected(PnError::internal("offload thread exited: channel closed"));
  co_return std::move(*out);
}

// On the process's pool, or its local lane.
template <class R>
asio::awaitable<Result<R>> run_offloaded(std::function<R()> body, Offload where = Offload::Pooled) {
  if (where == Offload::Local) return run_offloaded_on(local_offload_pool(), std::move(body), Offload::Pooled);
  return run_offloaded_on(offload_pool(), std::move(body), where);
}

}  // namespace pn::desktop

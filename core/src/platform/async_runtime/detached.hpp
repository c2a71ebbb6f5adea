#pragma once
// An operation run as a task of its own, so that whoever waits for it can
// stop waiting (a time limit, its own cancellation) without waiting for the
// operation to notice. The operation keeps what it holds until it has
// stopped; a result it still produces goes to its completion callback.

#include <atomic>
#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace pn::async_runtime {

namespace asio = boost::asio;

namespace detail {
[[noreturn]] void panic_from_exception(std::exception_ptr e);
bool is_cancellation(std::exception_ptr e);
}  // namespace detail

class DetachedOp : public std::enable_shared_from_this<DetachedOp> {
 public:
  explicit DetachedOp(asio::any_io_executor ex) : strand_(asio::make_strand(std::move(ex))) {}

  // Asks the operation to stop at its next suspension point. Its completion
  // callback still runs when it returns a value all the same.
  void cancel() {
    cancel_requested_ = true;
    asio::post(strand_, [self = shared_from_this()] { self->signal_.emit(asio::cancellation_type::all); });
  }

 private:
  template <class T, class F>
  friend std::shared_ptr<DetachedOp> spawn_detached(asio::any_io_executor ex, asio::awaitable<T> op, F on_done);

  asio::strand<asio::any_io_executor> strand_;
  asio::cancellation_signal signal_;  // touched only on the strand
  std::atomic<bool> cancel_requested_{false};
};

// Starts `op` on a strand of `ex`; `on_done(T)` runs on that strand when it
// returns. Both may run before this returns (a strand free to run them on
// the calling thread does so), so call it with no lock held that `on_done`
// takes. An exception escaping `op` is a panic, except the cancellation that
// cancel() asked for.
namespace detail {
// The value goes to `on_done` inside the task, not through the spawn's
// completion (which g++ 12 misjudges as maybe-uninitialized for some T).
template <class T, class F>
asio::awaitable<void> run_then(asio::awaitable<T> op, F on_done) {
  on_done(co_await std::move(op));
}
}  // namespace detail

template <class T, class F>
std::shared_ptr<DetachedOp> spawn_detached(asio::any_io_executor ex, asio::awaitable<T> op, F on_done) {
  auto handle = std::make_shared<DetachedOp>(std::move(ex));
  auto slot = handle->signal_.slot();
  asio::co_spawn(handle->strand_, detail::run_then(std::move(op), std::move(on_done)),
                 asio::bind_cancellation_slot(slot, [handle](std::exception_ptr e) {
                   if (!e || (handle->cancel_requested_ && detail::is_cancellation(e))) return;
                   detail::panic_from_exception(e);
                 }));
  return handle;
}

}  // namespace pn::async_runtime

#pragma once
// A value handed over once, from any thread, to one waiting coroutine, with
// a deadline on the injected clock. Dropping the sender without a value
// tells the waiter nothing will come.

#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "platform/async_runtime/notify.hpp"
#include "platform/clock/clock.hpp"

namespace pn::transports::webrtc {

enum class ShotStatus : std::uint8_t { Value, Gone, TimedOut, Cancelled };

template <class T>
class OneShot {
 public:
  // False when a value was set already.
  bool set(T value) {
    {
      std::lock_guard lock(mutex_);
      if (value_ || gone_) return false;
      value_ = std::move(value);
    }
    changed_.notify_all();
    return true;
  }
  void drop_sender() {
    {
      std::lock_guard lock(mutex_);
      gone_ = true;
    }
    changed_.notify_all();
  }
  bool has_value() const {
    std::lock_guard lock(mutex_);
    return value_.has_value();
  }

  struct Got {
    ShotStatus status = ShotStatus::Gone;
    std::optional<T> value;
  };

  // The value once set; with a deadline (monotonic ms), TimedOut after it.
  boost::asio::awaitable<Got> wait(Clock& clock, std::optional<std::int64_t> deadline) {
    using namespace boost::asio::experimental::awaitable_operators;
    for (;;) {
      const auto ticket = changed_.arm();
      {
        std::lock_guard lock(mutex_);
        if (value_) co_return Got{ShotStatus::Value, std::move(value_)};
        if (gone_) co_return Got{ShotStatus::Gone, std::nullopt};
      }
      if (deadline && clock.monotonic_ms() >= *deadline) co_return Got{ShotStatus::TimedOut, std::nullopt};
      if (!deadline) {
        if (!co_await changed_.wait(ticket)) co_return Got{ShotStatus::Cancelled, std::nullopt};
        continue;
      }
      auto first = co_await (changed_.wait(ticket) || clock.sleep_until(*deadline));
      const bool ok = first.index() == 0 ? std::get<0>(first) : std::get<1>(first);
      if (!ok) co_return Got{ShotStatus::Cancelled, std::nullopt};
    }
  }

 private:
  mutable std::mutex mutex_;
  std::optional<T> value_;
  bool gone_ = false;
  async_runtime::Notify changed_;
};

}  // namespace pn::transports::webrtc

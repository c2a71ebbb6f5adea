#pragma once
// A bounded queue between coroutines (or a thread and a coroutine). The
// sending side's close lets the receiver drain what is queued and then see
// the end; the receiving side's close drops what is queued and fails every
// later send. Waits end when their coroutine is cancelled.

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "platform/async_runtime/notify.hpp"

namespace pn::async_runtime {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Waits for room; false when the queue is closed (either side) or the wait was cancelled.
  boost::asio::awaitable<bool> send(T value) {
    for (;;) {
      std::optional<Notify::Ticket> full;
      {
        std::lock_guard lock(mutex_);
        if (send_closed_ || receive_closed_) co_return false;
        if (items_.size() < capacity_) {
          items_.push_back(std::move(value));
        } else {
          full = changed_.arm();
        }
      }
      if (!full) {
        changed_.notify_all();
        co_return true;
      }
      if (!co_await changed_.wait(*full)) co_return false;
    }
  }

  // Queues without waiting; false when full or closed.
  bool try_send(T value) {
    {
      std::lock_guard lock(mutex_);
      if (send_closed_ || receive_closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(value));
    }
    changed_.notify_all();
    return true;
  }

  // The next value; nothing once closed and drained, or when the wait was cancelled.
  boost::asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      Notify::Ticket ticket;
      std::optional<T> out;
      {
        std::lock_guard lock(mutex_);
        if (!items_.empty()) {
          out.emplace(std::move(items_.front()));
          items_.pop_front();
        } else if (send_closed_ || receive_closed_) {
          co_return std::nullopt;
        }
        ticket = changed_.arm();
      }
      if (out) {
        changed_.notify_all();
        co_return out;
      }
      if (!co_await changed_.wait(ticket)) co_return std::nullopt;
    }
  }

  void close_sending() {
    {
      std::lock_guard lock(mutex_);
      send_closed_ = true;
    }
    changed_.notify_all();
  }
  void close_receiving() {
    std::deque<T> dropped;
    {
      std::lock_guard lock(mutex_);
      receive_closed_ = true;
      dropped.swap(items_);
    }
    changed_.notify_all();
  }
  bool receive_closed() const {
    std::lock_guard lock(mutex_);
    return receive_closed_;
  }

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<T> items_;
  bool send_closed_ = false;
  bool receive_closed_ = false;
  Notify changed_;
};

}  // namespace pn::async_runtime

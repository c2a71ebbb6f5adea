/*
 * A bounded queue between a producer that may block its thread and a consumer that is a coroutine.
 * Both ends share one InboundState under its mutex, and each direction has its own wakeup: the
 * producer sleeps on `room`, the consumer waits on `changed`. Closing an end sets its flag, wakes
 * the other side and drops the reference, so closing twice does nothing. Messages left by a closed
 * sender can still be popped, while a closing receiver discards them.
 */
#include "transports/webrtc/channel.hpp"

#include <condition_variable>
#include <mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "platform/async_runtime/notify.hpp"

namespace pn::transports::webrtc {

namespace detail {

struct InboundState {
  explicit InboundState(std::size_t cap) : capacity(cap) {}
  const std::size_t capacity;
  std::mutex mutex;
  std::condition_variable room;
  std::deque<DcMessage> queue;
  bool sender_gone = false;
  bool receiver_gone = false;
  async_runtime::Notify changed;
};

}  // namespace detail

namespace {
namespace asio = boost::asio;
}

InboundQueue make_inbound_queue(std::size_t capacity) {
  auto s = std::make_shared<detail::InboundState>(capacity);
  return {InboundSender(s), InboundReceiver(s)};
}

InboundSender& InboundSender::operator=(InboundSender&& o) noexcept {
  if (this != &o) {
    // Closes the queue held until now, so its consumer sees the end instead of waiting for a
    // sender that has moved on.
    close();
    state_ = std::move(o.state_);
  }
  return *this;
}

InboundSender::~InboundSender() { close(); }

bool InboundSender::push(DcMessage message) {
  if (!state_) return false;
  {
    std::unique_lock lock(state_->mutex);
    // The receiver's end is part of the condition; without it a producer on a full queue would
    // sleep on after close cleared the queue.
    state_->room.wait(lock, [&] { return state_->receiver_gone || state_->queue.size() < state_->capacity; });
    if (state_->receiver_gone) return false;
    state_->queue.push_back(std::move(message));
  }
  state_->changed.notify_all();
  return true;
}

bool InboundSender::try_push(DcMessage& message) {
  if (!state_) return false;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->receiver_gone || state_->queue.size() >= state_->capacity) return false;
    state_->queue.push_back(std::move(message));
  }
  state_->changed.notify_all();
  return true;
}

void InboundSender::close() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->sender_gone = true;
  }
  state_->changed.notify_all();
  state_.reset();
}

InboundReceiver& InboundReceiver::operator=(InboundReceiver&& o) noexcept {
  if (this != &o) {
    close();
    state_ = std::move(o.state_);
  }
  return *this;
}

InboundReceiver::~InboundReceiver() { close(); }

void InboundReceiver::close() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
    state_->queue.clear();
  }
  state_->room.notify_all();
  state_.reset();
}

bool InboundReceiver::closed() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  // Both are needed: with the sender gone and two messages queued this stays false until the
  // second is popped.
  return state_->sender_gone && state_->queue.empty();
}

std::optional<DcMessage> InboundReceiver::try_pop() {
  if (!state_) return std::nullopt;
  std::optional<DcMessage> out;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->queue.empty()) return std::nullopt;
    out = std::move(state_->queue.front());
    state_->queue.pop_front();
  }
  state_->room.notify_one();
  return out;
}

asio::awaitable<Popped> InboundReceiver::pop(Clock& clock, std::optional<std::chrono::milliseconds> limit) {
  using namespace asio::experimental::awaitable_operators;
  if (!state_) co_return Popped{PopStatus::Closed, {}};
  // Fixed once, so wakeups that bring no message don't extend the limit: 50 ms asked at clock 1000
  // gives 1050 however often the loop runs.
  const std::optional<std::int64_t> deadline =
      limit ? std::optional(clock.monotonic_ms() + limit->count()) : std::nullopt;
  for (;;) {
    // Armed before the look, so a push between the look and the wait wakes us.
    const auto ticket = state_->changed.arm();
    if (auto m = try_pop()) co_return Popped{PopStatus::Message, std::move(*m)};
    if (closed()) co_return Popped{PopStatus::Closed, {}};
    // Checked after the queue, so a message that is there when the deadline passes is still
    // returned.
    if (deadline && clock.monotonic_ms() >= *deadline) co_return Popped{PopStatus::TimedOut, {}};
    if (!deadline) {
      if (!co_await state_->changed.wait(ticket)) co_return Popped{PopStatus::Cancelled, {}};
      continue;
    }
    auto race = state_->changed.wait(ticket) || clock.sleep_until(*deadline);
    auto first = co_await std::move(race);
    // Index 0 is the notification and index 1 the timer; false from whichever came first ends the
    // pop as Cancelled. Otherwise the loop looks again, and a timer that ran out becomes TimedOut
    // there.
    if (first.index() == 0 && !std::get<0>(first)) co_return Popped{PopStatus::Cancelled, {}};
    if (first.index() == 1 && !std::get<1>(first)) co_return Popped{PopStatus::Cancelled, {}};
  }
}

}  // namespace pn::transports::webrtc

#pragma once
// The one data channel of a WebRTC session as the stack hands it over, and
// the session's inbound queue: the channel's message handler is its only
// producer and waits while it is full (the stack then delivers nothing more
// on that channel); the endpoint or the receiver is its only consumer.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/pn_error.hpp"
#include "platform/clock/clock.hpp"

namespace pn::transports::webrtc {

// Kind byte included; a larger message is never sent and dropped on receipt.
inline constexpr std::size_t kMaxDcMessage = 65'535;
inline constexpr std::size_t kInboundCapacity = 64;
inline constexpr std::string_view kDataChannelLabel = "pellun-data";

struct DcMessage {
  bool binary = true;
  std::vector<std::uint8_t> bytes;
};

class DataChannel {
 public:
  virtual ~DataChannel() = default;
  virtual std::string label() const = 0;
  // Queues one message; the error text is the stack's.
  virtual std::expected<void, std::string> send(std::span<const std::uint8_t> message) = 0;
  virtual std::uint64_t buffered_amount() const = 0;
  // `on_low` runs on the stack's thread whenever the buffered amount falls
  // below `threshold`; it must only wake someone.
  virtual void set_buffered_amount_low(std::uint64_t threshold, std::function<void()> on_low) = 0;
  virtual void close() = 0;
};

namespace detail {
struct InboundState;
}

// Both ends of one queue. Dropping an end closes it: a producer waiting on
// a full queue wakes once the receiving end is gone, and the consumer sees
// the end once the sending end is gone and the queue is drained.
class InboundSender {
 public:
  InboundSender() = default;
  explicit InboundSender(std::shared_ptr<detail::InboundState> s) : state_(std::move(s)) {}
  InboundSender(InboundSender&&) noexcept = default;
  InboundSender& operator=(InboundSender&&) noexcept;
  ~InboundSender();
  // Blocks while the queue is full; false (the message dropped) once the
  // receiving end is gone.
  bool push(DcMessage message);
  // Queues it when there is room now; false (the message left in place)
  // when the queue is full or the receiving end is gone.
  bool try_push(DcMessage& message);
  void close();
  explicit operator bool() const { return state_ != nullptr; }

 private:
  std::shared_ptr<detail::InboundState> state_;
};

enum class PopStatus : std::uint8_t { Message, Closed, TimedOut, Cancelled };

struct Popped {
  PopStatus status = PopStatus::Closed;
  DcMessage message;
};

class InboundReceiver {
 public:
  InboundReceiver() = default;
  explicit InboundReceiver(std::shared_ptr<detail::InboundState> s) : state_(std::move(s)) {}
  InboundReceiver(InboundReceiver&&) noexcept = default;
  InboundReceiver& operator=(InboundReceiver&&) noexcept;
  ~InboundReceiver();
  // A message queued now, without waiting.
  std::optional<DcMessage> try_pop();
  // The next message; with a limit, TimedOut once it passes on `clock`.
  boost::asio::awaitable<Popped> pop(Clock& clock, std::optional<std::chrono::milliseconds> limit);
  bool closed() const;
  void close();
  explicit operator bool() const { return state_ != nullptr; }

 private:
  std::shared_ptr<detail::InboundState> state_;
};

struct InboundQueue {
  InboundSender sender;
  InboundReceiver receiver;
};

InboundQueue make_inbound_queue(std::size_t capacity = kInboundCapacity);

}  // namespace pn::transports::webrtc

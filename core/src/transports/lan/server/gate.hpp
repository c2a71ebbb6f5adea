#pragma once
// The data plane's connection slots. Connections past the cap are not simply
// refused: a slot whose connection has sat in its TLS handshake or a request
// head for longer than the shed delay is closed to make room, so slow or
// silent connections cannot keep real senders out, and one source address
// holds at most its share of the slots.

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include <boost/asio/ip/address.hpp>

#include "platform/clock/clock.hpp"

namespace pn::transports::lan {

struct GateLimits {
  std::size_t cap = 32;
  std::size_t per_source = 8;
  // How long a connection may wait in its handshake or a head before a
  // newcomer at the cap may take its slot.
  std::chrono::milliseconds shed_after{3000};
};

class ConnectionSlot {
 public:
  explicit ConnectionSlot(boost::asio::ip::address source, std::int64_t now_ms)
      : source_(std::move(source)), reading_since_(now_ms) {}
  // How to close the connection from elsewhere; a shed that came first
  // closes it at once.
  void set_closer(std::function<void()> closer);
  // The connection finished a request head (false: it was shed first) /
  // waits for the next one.
  bool serving();
  void reading(std::int64_t now_ms);
  bool shed() const;

 private:
  friend class ConnectionGate;
  mutable std::mutex mutex_;
  const boost::asio::ip::address source_;
  std::function<void()> closer_;
  std::int64_t reading_since_;  // -1 while a request is served
  bool shed_ = false;
};

class ConnectionGate {
 public:
  ConnectionGate(GateLimits limits, std::shared_ptr<Clock> clock) : limits_(limits), clock_(std::move(clock)) {}
  // A slot for a connection from `source`, after closing a stale one when
  // the cap or the source's share is reached; nothing when no slot is stale.
  std::shared_ptr<ConnectionSlot> try_enter(const boost::asio::ip::address& source);
  void leave(const std::shared_ptr<ConnectionSlot>& slot);
  std::size_t live() const;

 private:
  const GateLimits limits_;
  const std::shared_ptr<Clock> clock_;
  mutable std::mutex mutex_;
  std::list<std::shared_ptr<ConnectionSlot>> slots_;
};

// The bytes of buffered request bodies all connections may hold at once: a
// caller that proved nothing must not make the server hold a body per slot.
class BodyBudget {
 public:
  explicit BodyBudget(std::uint64_t total) : total_(total) {}
  // False when `n` more would pass the total (nothing taken).
  bool take(std::uint64_t n);
  void give_back(std::uint64_t n);
  std::uint64_t used() const;

 private:
  const std::uint64_t total_;
  mutable std::mutex mutex_;
  std::uint64_t used_ = 0;
};

}  // namespace pn::transports::lan

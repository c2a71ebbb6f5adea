#pragma once
// Connections a ConnectionGate has no slot for wait in line for one rather
// than being closed unheard: a sender that opens many connections at once
// from one address gets each one read in turn, and its sessions past the
// receiver's caps hear why. The line is bounded overall and per host (no host
// may hold more of it than leaves room for another), each wait is bounded in
// time, and a freed slot goes to the waiter whose host, then address, holds
// the fewest slots, the oldest of those, before any newcomer. A wait also
// retries now and then, so it can take a slot that has stalled past the
// gate's shed delay.

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "platform/async_runtime/notify.hpp"
#include "platform/clock/clock.hpp"
#include "transports/lan/server/gate.hpp"

namespace pn::transports::lan {

struct LineLimits {
  std::size_t total = 64;
  std::size_t per_host = 56;
  std::chrono::milliseconds wait{5000};   // how long one connection may wait
  std::chrono::milliseconds retry{250};   // how often a wait tries the gate again
};

class WaitingLine : public std::enable_shared_from_this<WaitingLine> {
 public:
  // A connection's place in the line. Dropping it leaves the line, and gives
  // back a slot it was handed and never took.
  class Place {
   public:
    ~Place();
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;

   private:
    friend class WaitingLine;
    Place(std::weak_ptr<WaitingLine> line, boost::asio::ip::address source, std::string host)
        : line_(std::move(line)), source_(std::move(source)), host_(std::move(host)) {}
    const std::weak_ptr<WaitingLine> line_;
    const boost::asio::ip::address source_;
    const std::string host_;
    // Under the line's mutex.
    bool queued_ = true;
    std::shared_ptr<ConnectionSlot> slot_;  // handed over, not yet taken
    std::shared_ptr<async_runtime::Wakeup> wake_;
  };

  WaitingLine(std::shared_ptr<ConnectionGate> gate, LineLimits limits, std::shared_ptr<Clock> clock)
      : gate_(std::move(gate)), limits_(limits), clock_(std::move(clock)) {}

  // A slot at once when the gate has one once the waiters had theirs, else
  // nothing (the caller may join).
  std::shared_ptr<ConnectionSlot> try_enter(const boost::asio::ip::address& source);
  // A place at the end of the line; nothing when the line or the host's part
  // of it is full (the connection is then closed at once).
  std::shared_ptr<Place> join(const boost::asio::ip::address& source);
  // The place's slot once handed over; nothing when the wait ran out or
  // `cancelled` said so (the place has then left the line).
  boost::asio::awaitable<std::shared_ptr<ConnectionSlot>> wait(std::shared_ptr<Place> place,
                                                               std::function<bool()> cancelled = {});
  // A slot leaves the gate; its room goes to the line.
  void leave(const std::shared_ptr<ConnectionSlot>& slot);
  std::size_t waiting() const;

 private:
  // Hands free slots to waiters, fewest held first; with `may_shed`, slots stalled
  // past the shed delay too. Only a wait's own retry or a newcomer sheds: a
  // slot's leave can come from a connection's teardown, when its closer may
  // not run.
  void hand_over(bool may_shed);
  void drop(Place& place);

  const std::shared_ptr<ConnectionGate> gate_;
  const LineLimits limits_;
  const std::shared_ptr<Clock> clock_;
  mutable std::mutex mutex_;
  std::list<Place*> line_;
};

}  // namespace pn::transports::lan

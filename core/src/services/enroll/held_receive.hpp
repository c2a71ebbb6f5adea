#pragma once
// A receive on an enrollment wire that stays running across waits: the
// exchanges wait for the next message together with a user's answer, an
// abort signal or a deadline, and whichever comes first, no message is lost
// (the receive goes on and its result waits to be taken).

#include <chrono>
#include <cstdint>
#include <vector>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "domain/named_mutex.hpp"
#include "domain/pn_error.hpp"
#include "platform/async_runtime/detached.hpp"
#include "platform/async_runtime/notify.hpp"
#include "platform/clock/clock.hpp"
#include "services/enroll/line_wire.hpp"

namespace pn::enroll {

class HeldReceive {
 public:
  HeldReceive(std::shared_ptr<EnrollWire> wire, boost::asio::any_io_executor executor);
  // A receive still running is asked to stop.
  ~HeldReceive();
  HeldReceive(const HeldReceive&) = delete;
  HeldReceive& operator=(const HeldReceive&) = delete;

  // Starts a receive unless one runs or its result waits to be taken.
  void start();
  // The message (or the wire's error) that arrived, taken; nothing yet.
  std::optional<Result<EnrollWireMessage>> take();
  // Fires when a result arrives.
  async_runtime::Notify& arrived() { return state_->arrived; }

 private:
  struct Slot {
    std::optional<Result<EnrollWireMessage>> result;
    bool running = false;
  };
  struct State {
    Mutex<Slot> slot{"held receive lock"};
    async_runtime::Notify arrived;
  };
  std::shared_ptr<EnrollWire> wire_;
  boost::asio::any_io_executor executor_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::shared_ptr<async_runtime::DetachedOp> running_;
};

using Armed = std::pair<async_runtime::Notify*, async_runtime::Notify::Ticket>;

// Waits for a notify after any of the armed tickets, until the monotonic
// deadline; false once the deadline passed (or the wait was cancelled).
// The tickets are taken by value: the wait starts only when awaited, which
// may be after the caller's statement (and any list it built) has ended.
boost::asio::awaitable<bool> wait_for_any(std::vector<Armed> armed, Clock& clock, std::int64_t deadline_ms);
// The same without a deadline.
boost::asio::awaitable<void> wait_for_any(std::vector<Armed> armed);

}  // namespace pn::enroll

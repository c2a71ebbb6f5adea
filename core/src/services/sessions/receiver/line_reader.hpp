#pragma once
// The peer's control lines read by one reader task and handed over one at a
// time. A wait for the next line may then give up (a verdict to tell, a pass
// limit) without cancelling a receive: a line the wire already delivered
// stays here until it is taken. The reader reads a line only once one was
// asked for and holds at most that one.

#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "domain/pn_error.hpp"
#include "domain/wire/control/control_message.hpp"
#include "platform/async_runtime/notify.hpp"
#include "ports/transports/control_transport.hpp"

namespace pn::sessions {

class LineReader : public std::enable_shared_from_this<LineReader> {
 public:
  // Starts reading `transport` on `ex` (the strand of the task that takes
  // the lines); it is the wire's only reader until stop().
  static std::shared_ptr<LineReader> start(ControlTransportHandle transport, boost::asio::any_io_executor ex);

  // The line read, or the wire's error (after which nothing more comes);
  // nothing while none is ready, and then the next line is asked for.
  std::optional<Result<ControlMessage>> take();
  // Fires whenever a line or the error becomes ready to take.
  async_runtime::Notify& ready() { return ready_; }
  // Stops reading; a receive still running is given up, and a line it
  // brings is dropped.
  void stop();

  LineReader(ControlTransportHandle transport, boost::asio::any_io_executor ex);

 private:
  boost::asio::awaitable<void> run();

  ControlTransportHandle transport_;
  boost::asio::any_io_executor ex_;
  // Expired by stop(), on `ex_`: ends a receive in flight.
  boost::asio::steady_timer stop_;
  mutable std::mutex mu_;
  std::optional<Result<ControlMessage>> slot_;
  bool wanted_ = false;
  bool stopped_ = false;
  async_runtime::Notify ready_;
  async_runtime::Notify asked_;  // a line was asked for, or stop() ran
};

}  // namespace pn::sessions

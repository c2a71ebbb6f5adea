#pragma once
// Two in-memory control wires joined back to back, whose misbehaviour a test
// controls in virtual time: delivery delay, lost lines, failing or hanging
// sends, failing receives, and silence (nothing arrives unless sent). Every
// timed step runs on the Clock given, so a ManualClock drives it.

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "domain/named_mutex.hpp"
#include "platform/async_runtime/notify.hpp"
#include "platform/clock/clock.hpp"
#include "ports/transports/control_transport.hpp"

namespace pn::test {

class FakeWire final : public ControlTransport, public std::enable_shared_from_this<FakeWire> {
 public:
  struct Traits {
    bool ble = false;
    bool lan = false;
  };
  enum class SendMode {
    Deliver,             // reaches the other end after the delivery delay
    Drop,                // reported sent, never arrives (a lossy link)
    Fail,                // fails with the error given
    Hang,                // never completes; a cancellation ends it (not delivered)
    HangIgnoringCancel,  // never completes and ignores cancellation, until released
  };

  FakeWire(std::shared_ptr<Clock> clock, asio::any_io_executor ex, Traits traits);

  asio::awaitable<Status> send(const ControlMessage& message) override;
  asio::awaitable<Result<ControlMessage>> recv() override;
  bool is_ble() const override { return traits_.ble; }
  bool is_lan() const override { return traits_.lan; }
  // Later sends and receives fail; a hung send released afterwards delivers nothing.
  void close() override;
  // The queued incoming lines up to the first queued error, also once closed.
  std::vector<ControlMessage> take_unread() override;
  bool closed() const;

  void set_send_mode(SendMode mode, std::optional<PnError> error = std::nullopt);
  void set_delivery_delay(std::chrono::milliseconds delay);
  // Completes every hanging send, as delivered.
  void release_hung_sends();

  // A line from the other end, put straight into this end's queue.
  void push_incoming(ControlMessage message);
  // This end's next receive fails with `error` (after the lines queued before it).
  void push_incoming_error(PnError error);

  // Lines this end's sends delivered to the other end, in order.
  std::vector<ControlMessage> delivered() const;
  std::size_t queued_incoming() const;
  std::size_t sends_started() const;
  std::size_t sends_cancelled() const;
  std::size_t receives_started() const;
  std::size_t receives_cancelled() const;

 private:
  friend std::pair<std::shared_ptr<FakeWire>, std::shared_ptr<FakeWire>> make_fake_link(std::shared_ptr<Clock>,
                                                                                         asio::any_io_executor,
                                                                                         FakeWire::Traits,
                                                                                         FakeWire::Traits);
  struct State {
    SendMode mode = SendMode::Deliver;
    std::optional<PnError> send_error;
    std::chrono::milliseconds delay{0};
    std::deque<Result<ControlMessage>> incoming;
    std::vector<ControlMessage> delivered;
    std::size_t sends_started = 0;
    std::size_t sends_cancelled = 0;
    std::size_t receives_started = 0;
    std::size_t receives_cancelled = 0;
    bool closed = false;
  };

  void deliver(ControlMessage message);
  static asio::awaitable<void> deliver_later(std::shared_ptr<Clock> clock, std::weak_ptr<FakeWire> self,
                                             ControlMessage message, std::chrono::milliseconds delay);

  std::shared_ptr<Clock> clock_;
  asio::any_io_executor ex_;
  Traits traits_;
  std::weak_ptr<FakeWire> peer_;
  mutable Mutex<State> state_{"fake wire lock"};
  async_runtime::Notify incoming_changed_;
  async_runtime::Notify released_;
};

// The two ends: a's sends arrive at b and b's at a.
std::pair<std::shared_ptr<FakeWire>, std::shared_ptr<FakeWire>> make_fake_link(std::shared_ptr<Clock> clock,
                                                                                asio::any_io_executor ex,
                                                                                FakeWire::Traits a = {},
                                                                                FakeWire::Traits b = {});

}  // namespace pn::test

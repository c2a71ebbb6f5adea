/*
 * Adapts one raw BLE conn to the control transport interface: sends go straight to the conn, and
 * receives pull from its inbound queue until a message, an error, a closed queue or a release ends
 * them. A release is final for receiving, because the flag is never cleared, while sending does
 * not look at it.
 */
#include "wires/ble/line_transport.hpp"

#include <atomic>

#include <boost/asio/this_coro.hpp>

#include "platform/async_runtime/notify.hpp"
#include "wires/ble/router.hpp"

namespace pn::wires::ble {

namespace {

constexpr std::string_view kReleased = "ble link handed back to its listener";

class BleLineTransport final : public ControlTransport {
 public:
  BleLineTransport(std::shared_ptr<BleRawConn> raw, std::shared_ptr<void> hold)
      : raw_(std::move(raw)), hold_(std::move(hold)) {}
  asio::awaitable<Status> send(const ControlMessage& message) override { co_return raw_->send_message(message); }
  // A line is taken off the conn only while this transport is not released:
  // a wait that the release ends takes nothing, so the conn's next line
  // stays for the link's listener.
  asio::awaitable<Result<ControlMessage>> recv() override {
    const auto& queue = raw_->inbound();
    for (;;) {
      // Each ticket is armed before the state it covers is read, so a release or a line arriving
      // between the check and the subscribe below is not slept through.
      const auto released = released_->arm();
      if (released_flag_.load()) co_return fail(ErrorKind::Transport, std::string(kReleased));
      const auto changed = queue->arm();
      if (auto line = queue->try_next()) {
        auto taken = take_received_line(*line, "pn::wire::ble");
        if (!taken) co_return fail(taken.error());
        if (*taken) co_return std::move(**taken);
        // The line was consumed but yielded no message, so the next one is tried.
        continue;
      }
      // Tested after the queue is found empty, so lines queued before the close are still
      // delivered.
      if (queue->closed()) co_return fail(ErrorKind::Transport, "ble raw closed");
      auto wakeup = std::make_shared<async_runtime::Wakeup>(co_await asio::this_coro::executor);
      released_->subscribe(released, wakeup);
      queue->subscribe(changed, wakeup);
      auto woken = wakeup->wait();
      if (!co_await std::move(woken)) co_return fail(ErrorKind::Transport, "ble raw closed");
    }
  }
  bool is_ble() const override { return true; }
  bool kept_past_session() const override { return true; }
  void release_kept_links() override {
    // The flag is set before the notify: a woken receive loops, sees it and leaves the queue
    // untouched.
    released_flag_.store(true);
    released_->notify_all();
  }

 private:
  std::shared_ptr<BleRawConn> raw_;
  std::shared_ptr<void> hold_;
  std::atomic<bool> released_flag_{false};
  std::shared_ptr<async_runtime::Notify> released_ = std::make_shared<async_runtime::Notify>();
};

}  // namespace

ControlTransportHandle line_transport(std::shared_ptr<BleRawConn> raw, std::shared_ptr<void> hold) {
  return std::make_shared<BleLineTransport>(std::move(raw), std::move(hold));
}

}  // namespace pn::wires::ble

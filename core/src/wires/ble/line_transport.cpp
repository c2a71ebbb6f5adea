#include "wires/ble/line_transport.hpp"

#include "wires/ble/router.hpp"

namespace pn::wires::ble {

namespace {

class BleLineTransport final : public ControlTransport {
 public:
  BleLineTransport(std::shared_ptr<BleRawConn> raw, std::shared_ptr<void> hold)
      : raw_(std::move(raw)), hold_(std::move(hold)) {}
  asio::awaitable<Status> send(const ControlMessage& message) override { co_return raw_->send_message(message); }
  asio::awaitable<Result<ControlMessage>> recv() override {
    for (;;) {
      auto line = co_await raw_->poll_recv_line();
      if (!line) co_return fail(line.error());
      auto taken = take_received_line(*line, "pn::wire::ble");
      if (!taken) co_return fail(taken.error());
      if (*taken) co_return std::move(**taken);
    }
  }
  bool is_ble() const override { return true; }
  bool kept_past_session() const override { return true; }

 private:
  std::shared_ptr<BleRawConn> raw_;
  std::shared_ptr<void> hold_;
};

}  // namespace

ControlTransportHandle line_transport(std::shared_ptr<BleRawConn> raw, std::shared_ptr<void> hold) {
  return std::make_shared<BleLineTransport>(std::move(raw), std::move(hold));
}

}  // namespace pn::wires::ble

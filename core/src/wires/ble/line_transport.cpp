#include "wires/ble/line_transport.hpp"

#include "wires/ble/router.hpp"

namespace pn::wires::ble {

namespace {

class BleLineTransport final : public ControlTransport {
 public:
  explicit BleLineTransport(std::shared_ptr<BleRawConn> raw) : raw_(std::move(raw)) {}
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

 private:
  std::shared_ptr<BleRawConn> raw_;
};

}  // namespace

ControlTransportHandle line_transport(std::shared_ptr<BleRawConn> raw) {
  return std::make_shared<BleLineTransport>(std::move(raw));
}

}  // namespace pn::wires::ble

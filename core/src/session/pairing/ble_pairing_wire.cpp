/*
 * Carries pairing messages over a BLE raw conn, one encoded line per message. The wire serves the
 * ceremony itself and hands out a detached sender that shares the conn. A line read before the
 * wire existed is given to the first recv, ahead of anything polled from the link.
 */
#include "session/pairing/ble_pairing_wire.hpp"

#include "services/pairing/engine/messages.hpp"
#include "services/pairing/live/pump.hpp"
#include "wires/ble/router.hpp"

namespace pn::nearby_pairing {

namespace {

// Holds its own reference to the conn, so it can still send after the wire that made it is gone.
class BleLineSender final : public pairing::LineSender {
 public:
  explicit BleLineSender(std::shared_ptr<wires::ble::BleRawConn> raw) : raw_(std::move(raw)) {}
  void send(pairing::NearbyPairingMessage message) override {
    // The interface returns nothing, so a message that cannot be encoded or written is dropped
    // here; the wire's own send reports both cases.
    if (auto line = pairing::encode_pairing_line(message)) (void)raw_->write_line(*line);
  }

 private:
  std::shared_ptr<wires::ble::BleRawConn> raw_;
};

class BlePairingWire final : public pairing::PairingWire {
 public:
  BlePairingWire(std::shared_ptr<wires::ble::BleRawConn> raw, std::optional<std::string> pushed)
      : raw_(std::move(raw)), pushed_(std::move(pushed)) {}
  boost::asio::awaitable<pairing::PairingResult<void>> send(pairing::NearbyPairingMessage message) override {
    auto line = pairing::encode_pairing_line(message);
    if (!line) co_return std::unexpected(line.error());
    if (auto w = raw_->write_line(*line); !w) co_return std::unexpected(pairing::PairingError::transport(w.error().message()));
    co_return pairing::PairingResult<void>{};
  }
  boost::asio::awaitable<pairing::PairingResult<pairing::NearbyPairingMessage>> recv() override {
    if (pushed_) {
      // exchange empties the slot, so the line is delivered once and later calls poll the link.
      auto line = std::exchange(pushed_, std::nullopt);
      co_return pairing::decode_pairing_line(*line);
    }
    for (;;) {
      auto line = co_await raw_->poll_recv_line();
      if (!line) co_return std::unexpected(pairing::PairingError::transport(line.error().message()));
      // Other lines on the conn (its pair-state, a late proof) are not the pairing's.
      if (!pairing::is_nearby_pairing_line(*line)) continue;
      co_return pairing::decode_pairing_line(*line);
    }
  }
  std::shared_ptr<pairing::LineSender> detached_sender() override { return std::make_shared<BleLineSender>(raw_); }
  std::string label() const override { return "ble"; }

 private:
  std::shared_ptr<wires::ble::BleRawConn> raw_;
  std::optional<std::string> pushed_;
};

}  // namespace

std::shared_ptr<pairing::PairingWire> ble_pairing_wire(std::shared_ptr<wires::ble::BleRawConn> raw,
                                                       std::optional<std::string> first_line) {
  return std::make_shared<BlePairingWire>(std::move(raw), std::move(first_line));
}

}  // namespace pn::nearby_pairing

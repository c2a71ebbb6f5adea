#pragma once
// Enrollment messages over a BLE link: one message per line of the link's
// raw conn. A line the link's reader already took can be handed back as the
// first one the exchange reads.

#include <memory>
#include <optional>
#include <string>

#include "services/enroll/line_wire.hpp"
#include "wires/ble/router.hpp"

namespace pn::enroll {

class EnrollBleWire final : public EnrollWire {
 public:
  explicit EnrollBleWire(std::shared_ptr<wires::ble::BleRawConn> raw, std::optional<std::string> first = std::nullopt)
      : raw_(std::move(raw)), first_(std::move(first)) {}

  // The conn's write error.
  boost::asio::awaitable<Status> send(EnrollWireMessage message) override;
  // Transport "ble raw closed"; Protocol "enroll line too long", "enroll decode: {}".
  boost::asio::awaitable<Result<EnrollWireMessage>> recv() override;

 private:
  std::shared_ptr<wires::ble::BleRawConn> raw_;
  std::optional<std::string> first_;
};

}  // namespace pn::enroll

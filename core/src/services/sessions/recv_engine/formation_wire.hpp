#pragma once
// The session's wire as the direct Wi-Fi formation of a receive reads it:
// only the formation's own lines ("peer-wifi-forming", "peer-wifi-creds",
// "candidates") come out; any other line is set aside for the session's
// reader. Once the sender confirms the group, the session's next lines can
// reach this device over the group link, ahead of the joiner's address still
// on its way over a slower anchor. Sends go straight through.

#include <vector>

#include "domain/named_mutex.hpp"
#include "ports/transports/control_transport.hpp"

namespace pn::sessions::recv_engine {

class FormationWire final : public ControlTransport {
 public:
  explicit FormationWire(ControlTransportHandle inner) : inner_(std::move(inner)) {}

  asio::awaitable<Status> send(const ControlMessage& message) override;
  asio::awaitable<Result<ControlMessage>> recv() override;
  bool is_ble() const override { return inner_->is_ble(); }
  bool is_sealed() const override { return inner_->is_sealed(); }
  bool is_lan() const override { return inner_->is_lan(); }
  std::optional<PeerAddr> peer_addr() const override { return inner_->peer_addr(); }

  // The lines set aside, in the order they came; the wrapper keeps none.
  std::vector<ControlMessage> take_set_aside();

 private:
  ControlTransportHandle inner_;
  Mutex<std::vector<ControlMessage>> set_aside_{"formation wire set-aside lock"};
};

}  // namespace pn::sessions::recv_engine

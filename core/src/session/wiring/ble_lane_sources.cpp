#include "session/wiring/ble_lane_sources.hpp"

#include "control_seal/transport.hpp"
#include "identity/manager.hpp"
#include "obs/log/log.hpp"
#include "platform/async_runtime/safe_runtime.hpp"
#include "services/control/service.hpp"
#include "session/peers/peers.hpp"
#include "wires/ble/line_transport.hpp"
#include "wires/ble/service.hpp"

namespace pn::offers {

namespace {

constexpr std::string_view kBleLaneTarget = "pn::svc::presence";

class SourcedBleLaneSide final : public BleLaneSide {
 public:
  explicit SourcedBleLaneSide(BleLaneSources s) : s_(std::move(s)) {}

  bool has_live_link(const std::string& device_id) override {
    auto wire = s_.wire.lock();
    return wire && wire->has_live_link(device_id);
  }
  bool dialable(const std::string& device_id) override {
    auto wire = s_.wire.lock();
    auto relations = s_.relations.lock();
    if (!wire || !relations || wire->has_live_link(device_id)) return false;
    return wire->peer_entry(device_id).has_value() && relations->ble_trust(device_id);
  }
  void kick(const std::string& device_id) override {
    if (auto wire = s_.wire.lock()) wire->kick_peer(device_id);
  }
  // The line goes out only on a link the device proved itself on (its
  // certificate exchange or its pairing), sealed under that link's keys.
  bool push_over_ble(const std::string& device_id, const ControlMessage& line) override {
    auto wire = s_.wire.lock();
    auto addresses = s_.addresses.lock();
    if (!wire || !addresses) return false;
    auto handle = addresses->ble_handle(device_id);
    if (!handle) return false;
    auto raw = wire->raw_conn(*handle);
    if (!raw || !wire->is_authenticated(*handle) || addresses->ble_conn_peer(*handle) != device_id) return false;
    auto lane = s_.control->pick_lane(device_id, 0);
    auto own = s_.identity->keystore()->nearby_identity();
    if (!lane || !own) return false;
    auto state = s_.control->seal_context(device_id, lane->seal_key.span(), own->device_pub, lane->ordering);
    ControlTransportHandle sealed = std::make_shared<control_seal::SealedControlTransport>(
        control_seal::hex_prefix_or_unknown(device_id), wires::ble::line_transport(std::move(raw)), std::move(state));
    auto sent = s_.runtime->block_on(sealed->send(line));
    if (!sent)
      log::debug(kBleLaneTarget, {{"device", device_id.substr(0, 8)}, {"error", sent.error().display()}},
                 "offer BLE write failed");
    return sent.has_value();
  }

 private:
  const BleLaneSources s_;
};

}  // namespace

std::shared_ptr<BleLaneSide> ble_lane_side(BleLaneSources sources) {
  return std::make_shared<SourcedBleLaneSide>(std::move(sources));
}

}  // namespace pn::offers

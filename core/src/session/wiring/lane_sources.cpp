/*
 * Answers the lanes' steps by locking the weak handle of the service behind a step just for that
 * call, so a lane may outlive the services. The address question turns a missing service into a
 * plain no, while the dial and the relayed anchor turn it into an error.
 */
#include "session/wiring/lane_sources.hpp"

#include "services/sessions/outbound/kex_identity.hpp"
#include "session/nearby_send/sibling_anchors.hpp"
#include "session/peers/peers.hpp"
#include "session/signal/signal_service.hpp"

namespace pn::offers {

namespace {

PnError closed() { return PnError::internal("the core session is closed"); }

class SourcedLaneSide final : public LaneSide {
 public:
  explicit SourcedLaneSide(LaneSources s) : s_(std::move(s)) {}

  bool lan_address_known(const std::string& device_id) override {
    auto addresses = s_.addresses.lock();
    return addresses && addresses->control_addr(device_id).has_value();
  }
  Result<ControlTransportHandle> dial_lan(const std::string& device_id) override {
    auto anchors = s_.anchors.lock();
    if (!anchors) return fail(closed());
    return anchors->dial_sibling_anchor(device_id);
  }
  // Both handles are needed before the choice is made: an own device gets the same-account anchor,
  // another id the general one.
  Result<std::optional<ControlTransportHandle>> relay_anchor(const std::string& device_id) override {
    auto relations = s_.relations.lock();
    auto signal = s_.signal.lock();
    if (!relations || !signal) return fail(closed());
    if (relations->check_own_device(device_id)) return signal->open_same_account_server_anchor(device_id);
    return signal->open_server_anchor(device_id);
  }
  // The identity is held strongly, so this step has no closed case; `s_.identity` must be set,
  // since it is dereferenced here.
  Result<outbound::KexIdentity> identity() override { return outbound::cert_kex_identity(*s_.identity); }

 private:
  const LaneSources s_;
};

}  // namespace

std::shared_ptr<LaneSide> lane_side(LaneSources sources) {
  return std::make_shared<SourcedLaneSide>(std::move(sources));
}

}  // namespace pn::offers

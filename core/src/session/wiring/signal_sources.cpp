/*
 * Gives the signalling client its identity, its foreground state and its way to report server
 * presence, reading the key store or lifecycle anew on each call.
 */
#include "session/wiring/signal_sources.hpp"

#include "identity/keystore/identities.hpp"
#include "identity/keystore/store.hpp"
#include "identity/manager.hpp"
#include "services/discovery/unified/hub.hpp"
#include "session/app_lifecycle.hpp"

namespace pn::signal_service {

namespace {

class LifecycleAppSide final : public AppSide {
 public:
  // With no lifecycle edge to read, the app counts as not in the foreground.
  bool foreground() override {
    auto edge = app_lifecycle::current_edge();
    return edge && edge->state == sm::AppLifecycleSpec::State::Foreground;
  }
};

}  // namespace

std::shared_ptr<AppSide> lifecycle_app_side() { return std::make_shared<LifecycleAppSide>(); }

// Values are placed by position: device id, device seed, account id. Both ids come from
// key_id_hex, so their order matters.
std::optional<SignalIdentity> SignalSources::identity() {
  auto id = identity_->keystore()->account_identity();
  if (!id) return std::nullopt;
  return SignalIdentity{key_id_hex(id->device_pub), id->device_seed, key_id_hex(id->account.public_key)};
}

bool SignalSources::has_identity() { return identity_->has_identity(); }

void SignalSources::set_server_presence(const std::string& device_id, bool up) {
  hub_->set_server_presence(device_id, up, std::nullopt);
}

void SignalSources::drop_server_lanes(std::string_view reason) { hub_->drop_server_lanes(reason); }

}  // namespace pn::signal_service

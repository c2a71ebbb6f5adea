#include "session/wiring/gossip_sources.hpp"

#include "identity/manager.hpp"
#include "services/sessions/outbound/kex_identity.hpp"
#include "services/account_link/link_book.hpp"
#include "session/nearby_send/sibling_anchors.hpp"
#include "session/peers/peers.hpp"
#include "session/roster/roster_service.hpp"
#include "session/seed_epoch/seed_epoch_service.hpp"

namespace pn::account {

namespace {

class GossipSources final : public profile_gossip::GossipHost {
 public:
  explicit GossipSources(GossipSourcesParts parts) : p_(std::move(parts)) {}

  Status check_sibling(const std::string& device_id) override { return p_.relations->check_own_device(device_id); }
  Result<ControlTransportHandle> dial(const std::string& device_id) override {
    auto anchors = p_.anchors.lock();
    if (!anchors) return fail(PnError::cancelled());
    return anchors->dial_sibling_anchor(device_id);
  }
  Result<outbound::KexIdentity> identity() override { return outbound::cert_kex_identity(*p_.identity); }
  ProfileFields profile() override { return p_.link->load().profile; }
  Result<bool> change_link(const std::function<bool(LinkState&)>& change) override { return p_.link->change(change); }
  void profile_changed() override { p_.roster->roster_changed(); }
  // Blocking: the service alone is held for the exchange.
  Status seed_epoch_exchange(const std::string& device_id) override {
    auto service = p_.seed_epoch.lock();
    if (!service) return fail(PnError::cancelled());
    return service->exchange(device_id);
  }
  std::optional<profile_gossip::ChangeWalk> change_walk() override {
    profile_gossip::ChangeWalk walk{p_.relations->sibling_device_ids(), {}};
    if (auto services = p_.services)
      walk.exchange = [services](const std::string& peer) { return services->exchange_profile_with_peer(peer); };
    return walk;
  }

 private:
  const GossipSourcesParts p_;
};

}  // namespace

std::shared_ptr<profile_gossip::GossipHost> gossip_host(GossipSourcesParts parts) {
  return std::make_shared<GossipSources>(std::move(parts));
}

}  // namespace pn::account

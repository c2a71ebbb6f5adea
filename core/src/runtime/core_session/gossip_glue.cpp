#include "runtime/core_session/gossip_glue.hpp"

#include "runtime/core_session/core_session.hpp"
#include "services/sessions/outbound/kex_identity.hpp"
#include "session/nearby_send/nearby_send_service.hpp"
#include "session/peers/peers.hpp"
#include "session/seed_epoch/seed_epoch_service.hpp"

namespace pn::core_session {

namespace {

class SessionGossipHost final : public profile_gossip::GossipHost {
 public:
  SessionGossipHost(std::weak_ptr<CoreSession> s, std::shared_ptr<peers::Relations> relations)
      : session_(std::move(s)), relations_(std::move(relations)) {}

  Status check_sibling(const std::string& device_id) override { return relations_->check_own_device(device_id); }
  Result<ControlTransportHandle> dial(const std::string& device_id) override {
    auto s = session_.lock();
    if (!s) return fail(PnError::cancelled());
    return s->nearby_send().dial_sibling_anchor(device_id);
  }
  Result<outbound::KexIdentity> identity() override {
    auto s = session_.lock();
    if (!s) return fail(PnError::no_account());
    return outbound::cert_kex_identity(s->identity_manager());
  }
  ProfileFields profile() override {
    auto s = session_.lock();
    if (!s) return {};
    return s->link_book().load().profile;
  }
  Result<bool> change_link(const std::function<bool(LinkState&)>& change) override {
    auto s = session_.lock();
    if (!s) return fail(PnError::cancelled());
    return s->change_server_link(change);
  }
  void profile_changed() override {
    if (auto s = session_.lock()) s->notify_roster_listener();
  }
  // Blocking: the service, not the session, is held for the exchange.
  Status seed_epoch_exchange(const std::string& device_id) override {
    std::shared_ptr<seed_epoch::SeedEpochService> service;
    if (auto s = session_.lock()) service = s->seed_epoch();
    if (!service) return fail(PnError::cancelled());
    return service->exchange(device_id);
  }
  std::optional<profile_gossip::ChangeWalk> change_walk() override {
    auto s = session_.lock();
    if (!s) return std::nullopt;
    std::shared_ptr<AccountServices> services = s->neighbours().account_services;
    profile_gossip::ChangeWalk walk{s->sibling_device_ids(), [services](const std::string& peer) {
                                      return services ? services->exchange_profile_with_peer(peer)
                                                      : fail(ErrorKind::Transport, "no control wire to reach the device");
                                    }};
    return walk;
  }

 private:
  std::weak_ptr<CoreSession> session_;
  const std::shared_ptr<peers::Relations> relations_;
};

// The gossip service for the profile exchange, the seed-epoch service for
// a rotation's delivery; both held weakly.
class ServiceAccountServices final : public AccountServices {
 public:
  ServiceAccountServices(std::weak_ptr<profile_gossip::ProfileGossip> gossip,
                         std::weak_ptr<seed_epoch::SeedEpochService> seed_epoch)
      : gossip_(std::move(gossip)), seed_epoch_(std::move(seed_epoch)) {}
  Status exchange_profile_with_peer(const std::string& device_id) override {
    auto gossip = gossip_.lock();
    if (!gossip) return fail(PnError::cancelled());
    return gossip->gossip_with_peer(device_id);
  }
  // The records go from the rotation store, where the install has just put them.
  Status deliver_rotation_to_sibling(const std::string& device_id) override {
    auto seed_epoch = seed_epoch_.lock();
    if (!seed_epoch) return fail(PnError::cancelled());
    return seed_epoch->exchange(device_id);
  }

 private:
  const std::weak_ptr<profile_gossip::ProfileGossip> gossip_;
  const std::weak_ptr<seed_epoch::SeedEpochService> seed_epoch_;
};

}  // namespace

std::shared_ptr<AccountServices> make_account_services(std::weak_ptr<profile_gossip::ProfileGossip> gossip,
                                                       std::weak_ptr<seed_epoch::SeedEpochService> seed_epoch) {
  return std::make_shared<ServiceAccountServices>(std::move(gossip), std::move(seed_epoch));
}

std::shared_ptr<profile_gossip::GossipHost> make_gossip_host(std::weak_ptr<CoreSession> session,
                                                             std::shared_ptr<peers::Relations> relations) {
  return std::make_shared<SessionGossipHost>(std::move(session), std::move(relations));
}

}  // namespace pn::core_session

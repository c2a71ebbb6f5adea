#include "runtime/core_session/gossip_glue.hpp"

#include "runtime/core_session/core_session.hpp"
#include "services/sessions/outbound/kex_identity.hpp"
#include "runtime/core_session/seed_epoch_glue.hpp"
#include "session/peers/peers.hpp"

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
    return dial_sibling_anchor(s, device_id);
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
  Status seed_epoch_exchange(const std::string& device_id) override {
    auto s = session_.lock();
    if (!s) return fail(PnError::cancelled());
    return core_session::seed_epoch_exchange(s, device_id);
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

}  // namespace

std::shared_ptr<profile_gossip::GossipHost> make_gossip_host(std::weak_ptr<CoreSession> session,
                                                             std::shared_ptr<peers::Relations> relations) {
  return std::make_shared<SessionGossipHost>(std::move(session), std::move(relations));
}

}  // namespace pn::core_session

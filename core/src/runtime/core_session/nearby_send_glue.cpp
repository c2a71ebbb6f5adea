// The session's side of the nearby send service: the seams and the other
// families' rungs a send's hosts call, holding the session weakly (a send's
// hosts hold it while the send uses them), and the send verbs the other
// families' contexts call.
#include "domain/nearby_error.hpp"
#include "runtime/core_session/core_session.hpp"
#include "session/account/account_service.hpp"
#include "session/signal/signal_service.hpp"
#include "runtime/core_session/nearby_routing.hpp"
#include "services/control/lan_watch.hpp"
#include "session/nearby_send/nearby_send_service.hpp"
#include "session/friends/friends_service.hpp"
#include "session/nearby_send/send_hosts.hpp"
#include "session/peers/peers_service.hpp"
#include "wires/lan_discovery/socket.hpp"

namespace pn {

namespace {

class SessionSendSeams final : public nearby_send::SendSeams {
 public:
  explicit SessionSendSeams(std::weak_ptr<CoreSession> s) : s_(std::move(s)) {}
  std::shared_ptr<void> hold() override { return s_.lock(); }
  std::optional<boost::asio::ip::address_v4> lan_ipv4() override {
    auto s = s_.lock();
    if (!s) return std::nullopt;
    return s->local_addr_source()->lan_ipv4();
  }
  void start_lan_watcher(const std::shared_ptr<control::MirrorEngine>& mirror,
                         control::lan_watch::WatchSpec spec) override {
    if (auto s = s_.lock()) control::lan_watch::start_lan_watcher(*s, mirror, std::move(spec));
  }
  std::shared_ptr<control::lan_watch::CandidateProber> candidate_prober() override {
    auto s = s_.lock();
    return s ? s->candidate_prober() : nullptr;
  }
  void history_changed() override {
    if (auto s = s_.lock()) s->notify_offer_listener_history_changed();
  }
  void record_proven_device_account(const std::string& device_id, const std::string& account_id) override {
    if (auto s = s_.lock()) s->proven_device_accounts.lock()->insert(device_id, account_id);
  }

 private:
  const std::weak_ptr<CoreSession> s_;
};

// The lane heal's trust refresh: the roster, the friend graph and a friend's
// device keys, each through its own service. Blocking: plain threads only.
class SessionHeal final : public outbound::HealHost {
 public:
  explicit SessionHeal(std::weak_ptr<CoreSession> s) : s_(std::move(s)) {}
  std::optional<outbound::PeerTrust> classify_device(const std::string& peer) override {
    auto s = s_.lock();
    if (!s) return std::nullopt;
    auto cls = s->peers().classify(peer);
    if (!cls) return std::nullopt;
    outbound::PeerTrust t;
    t.relation = *cls == peers::PeerClass::SameAccount ? 0 : *cls == peers::PeerClass::Friend ? 1 : 2;
    t.account_id = s->peers().account_of_device(peer).value_or("");
    return t;
  }
  Status pull_roster() override {
    auto s = s_.lock();
    if (!s) return fail(PnError::cancelled());
    auto r = s->account().refresh_server_roster();
    if (!r) return fail(r.error());
    return {};
  }
  Status refresh_friend_graph() override {
    auto s = s_.lock();
    if (!s) return fail(PnError::cancelled());
    auto r = s->friends().refresh_friends();
    if (!r) return fail(r.error());
    return {};
  }
  std::optional<std::string> account_of_device(const std::string& peer) override {
    auto s = s_.lock();
    return s ? s->peers().account_of_device(peer) : std::nullopt;
  }
  std::string own_account_id() override {
    auto s = s_.lock();
    auto ids = s ? s->identity_ids() : std::nullopt;
    return ids ? ids->account_id : std::string();
  }
  Status refetch_friend_keys(const std::string& account_id) override {
    auto s = s_.lock();
    if (!s) return fail(PnError::cancelled());
    auto r = s->friends().list_friend_devices(account_id);
    if (!r) return fail(r.error());
    return {};
  }
  std::int64_t unix_now_secs() override {
    auto s = s_.lock();
    return s ? s->clock().unix_now_ms() / 1000 : 0;
  }
  outbound::HealCooldowns& cooldowns() override { return cooldowns_; }

 private:
  const std::weak_ptr<CoreSession> s_;
  outbound::HealCooldowns cooldowns_;
};

class SessionSendRungs final : public nearby_send::SendRungs {
 public:
  explicit SessionSendRungs(std::weak_ptr<CoreSession> s) : s_(std::move(s)), heal_(std::make_shared<SessionHeal>(s_)) {}
  std::shared_ptr<outbound::HealHost> heal() override { return heal_; }
  Result<std::optional<ControlTransportHandle>> open_server_anchor(const std::string& peer, bool same_account) override {
    auto s = s_.lock();
    if (!s) return std::optional<ControlTransportHandle>{};
    return same_account ? s->signal_service()->open_same_account_server_anchor(peer)
                        : s->signal_service()->open_server_anchor(peer);
  }
  bool has_signal_url() override {
    auto s = s_.lock();
    return s && s->link_book().cells.signal_url.lock()->has_value();
  }
  void peer_offline(const std::string& peer) override {
    if (auto s = s_.lock()) s->set_server_presence(peer, false, std::nullopt);
  }
  void drop_lan_candidate(const std::string& peer, const boost::asio::ip::tcp::endpoint& addr) override {
    if (auto s = s_.lock()) s->lan_sightings().drop_lan_candidate(peer, addr);
  }

 private:
  const std::weak_ptr<CoreSession> s_;
  const std::shared_ptr<SessionHeal> heal_;
};

}  // namespace

std::shared_ptr<nearby_send::NearbySendContext> make_nearby_send_context(
    std::weak_ptr<CoreSession> session, nearby_send::SendDeps deps, peers::PeerViews peers,
    std::shared_ptr<pair_state::PairStateLines> pair_state) {
  return std::make_shared<nearby_send::SendHosts>(std::make_shared<SessionSendSeams>(session),
                                                  std::make_shared<SessionSendRungs>(session), std::move(deps),
                                                  std::move(peers), std::move(pair_state));
}

boost::asio::awaitable<Result<std::shared_ptr<sessions::SendSessionHandle>>> CoreSession::open_nearby_send_session(
    std::string device_id, std::vector<control::NearbyFileDesc> files,
    std::shared_ptr<TransferEventListener> listener, std::optional<std::vector<outbound::Rung>> rungs) {
  return nearby_send_->open_send_session(std::move(device_id), std::move(files), std::move(listener), std::move(rungs));
}

Status CoreSession::run_send_session(const sessions::SendSessionHandle& handle,
                                     std::vector<sessions::OutgoingFile> files) {
  return nearby_send_->run_send_session(handle, std::move(files));
}

bool CoreSession::resume_parked_send(const std::string& peer_device_id) {
  return nearby_send_->resume_parked_send(peer_device_id);
}

}  // namespace pn

// The presence heartbeat's view of the session.

#include "runtime/core_session/core_session.hpp"
#include "runtime/core_session/server_heal.hpp"
#include "session/signal/heartbeat.hpp"
#include "session/signal/signal_service.hpp"
#include "wires/lan_discovery/socket.hpp"

namespace pn {

namespace {

class SessionHeartbeatHost final : public heartbeat::HeartbeatHost {
 public:
  explicit SessionHeartbeatHost(std::weak_ptr<CoreSession> s) : s_(std::move(s)) {}

  bool alive() override { return s_.lock() != nullptr; }
  bool revoked() override {
    auto s = s_.lock();
    return s && s->revocation->parked.load();
  }
  bool presence_online() override {
    auto s = s_.lock();
    return s && s->presence_online();
  }
  Result<std::shared_ptr<HealingServerApi>> client() override {
    auto s = s_.lock();
    if (!s) return fail(ErrorKind::Internal, "the session is gone");
    auto c = server_api::pool::checked_client(*s);
    if (!c) return fail(c.error());
    return std::make_shared<HealingServerApi>(std::move(*c));
  }
  std::optional<heartbeat::Signer> signer() override {
    auto s = s_.lock();
    if (!s) return std::nullopt;
    auto ids = s->identity_ids();
    if (!ids) return std::nullopt;
    return heartbeat::Signer{ids->account_id, ids->device_id, ids->signing_seed};
  }
  void release_deferred_revocations() override {
    if (auto s = s_.lock()) s->release_deferred_revocations();
  }
  std::optional<boost::asio::ip::address_v4> lan_ipv4() override {
    auto s = s_.lock();
    if (!s) return std::nullopt;
    auto source = s->local_addr_source();
    return source ? source->lan_ipv4() : std::nullopt;
  }
  std::optional<crypto::SecretKey32> account_key_material() override {
    auto s = s_.lock();
    if (!s) return std::nullopt;
    auto id = s->identity();
    if (!id) return std::nullopt;
    return id->account.seed;
  }
  void note_success(std::int64_t now_s) override {
    auto s = s_.lock();
    if (!s) return;
    s->link_cells.last_server_contact->store(static_cast<std::uint64_t>(std::max<std::int64_t>(now_s, 0)));
    s->last_heartbeat_s.store(now_s);
  }
  void reconcile_same_account_presence() override {
    if (auto s = s_.lock()) s->reconcile_same_account_presence();
  }
  void apply_same_account_online(const std::vector<std::string>& ids) override {
    auto s = s_.lock();
    if (s && s->signal_service()) s->signal_service()->apply_same_account_online(ids);
  }
  // The friends and offer-inbox services are not part of this session yet.
  bool take_friend_presence(const server_api::FriendPresence&) override { return false; }
  bool take_pending_offer(const server_api::PendingOffer&) override { return false; }
  std::shared_ptr<TransferOfferListener> offer_listener() override {
    auto s = s_.lock();
    return s ? *s->offer_listener.lock() : nullptr;
  }
  std::shared_ptr<FriendEventListener> friend_event_listener() override { return nullptr; }
  std::optional<std::int64_t> registered_roster_version() override {
    auto s = s_.lock();
    if (!s) return std::nullopt;
    const LinkStatus st = s->server_link_status();
    if (!st.registered) return std::nullopt;
    return st.roster_version;
  }
  Status refresh_roster() override {
    auto s = s_.lock();
    if (!s) return {};
    auto r = s->refresh_server_roster();
    if (!r) return fail(r.error());
    return {};
  }

 private:
  std::weak_ptr<CoreSession> s_;
};

}  // namespace

std::shared_ptr<heartbeat::HeartbeatHost> make_heartbeat_host(std::weak_ptr<CoreSession> session) {
  return std::make_shared<SessionHeartbeatHost>(std::move(session));
}

}  // namespace pn

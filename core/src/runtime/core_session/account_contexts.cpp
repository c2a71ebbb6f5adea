// The session's side of the account family's contexts: only what the
// session itself still holds (its listener registries and the services of
// other families), each call holding the session for itself alone.
#include "runtime/core_session/app_lifecycle.hpp"
#include "runtime/core_session/core_session.hpp"
#include "services/discovery/unified/hub.hpp"
#include "session/account_server/account_server.hpp"
#include "session/signal/signal_service.hpp"
#include "wires/lan_discovery/socket.hpp"

namespace pn {

namespace {

class SessionAccountServerContext final : public account_server::AccountServerContext {
 public:
  explicit SessionAccountServerContext(std::weak_ptr<CoreSession> s) : s_(std::move(s)) {}

  void link_revoked(const std::string& account_id, const std::string& label) override {
    auto s = s_.lock();
    if (!s) return;
    if (auto* p = s->presence()) p->stop_heartbeat();
    std::shared_ptr<RosterListener> listener = *s->roster_listener.lock();
    if (listener) listener->on_account_revoked(account_id, label);
  }

 private:
  const std::weak_ptr<CoreSession> s_;
};

// The unified list's rows, the app's lifecycle and the control seal's salt
// are other families'.
class SessionSignalContext final : public signal_service::SignalContext {
 public:
  explicit SessionSignalContext(std::weak_ptr<CoreSession> s) : s_(std::move(s)) {}

  std::optional<signal_service::SignalIdentity> identity() override {
    auto s = s_.lock();
    auto ids = s ? s->identity_ids() : std::nullopt;
    if (!ids) return std::nullopt;
    return signal_service::SignalIdentity{ids->device_id, ids->signing_seed, ids->account_id};
  }
  bool has_identity() override {
    auto s = s_.lock();
    return s && s->identity_manager().has_identity();
  }
  void set_server_presence(const std::string& device_id, bool up) override {
    if (auto s = s_.lock()) s->set_server_presence(device_id, up, std::nullopt);
  }
  void reconcile_same_account_presence() override {
    if (auto s = s_.lock()) s->reconcile_same_account_presence();
  }
  void drop_server_lanes(std::string_view reason) override {
    if (auto s = s_.lock()) s->unified_hub->drop_server_lanes(reason);
  }
  bool foreground() override {
    auto edge = app_lifecycle::current_edge();
    return edge && edge->state == sm::AppLifecycleSpec::State::Foreground;
  }
  control::SealSaltAdv salt_advert_for_peer(const std::string& peer) override {
    auto s = s_.lock();
    return s ? s->seal_salt_advert(peer) : control::SealSaltAdv{};
  }

 private:
  const std::weak_ptr<CoreSession> s_;
};

// The LAN interface is discovery's; the offer listener and the roster
// refresh are still the session's.
class SessionHeartbeatContext final : public signal_service::HeartbeatContext {
 public:
  explicit SessionHeartbeatContext(std::weak_ptr<CoreSession> s) : s_(std::move(s)) {}

  std::optional<boost::asio::ip::address_v4> lan_ipv4() override {
    auto s = s_.lock();
    auto source = s ? s->local_addr_source() : nullptr;
    return source ? source->lan_ipv4() : std::nullopt;
  }
  std::optional<crypto::SecretKey32> account_key_material() override {
    auto s = s_.lock();
    auto id = s ? s->identity() : std::nullopt;
    if (!id) return std::nullopt;
    return id->account.seed;
  }
  std::shared_ptr<TransferOfferListener> offer_listener() override {
    auto s = s_.lock();
    return s ? *s->offer_listener.lock() : nullptr;
  }
  Status refresh_roster() override {
    auto s = s_.lock();
    if (!s) return {};
    auto r = s->refresh_server_roster();
    if (!r) return fail(r.error());
    return {};
  }

 private:
  const std::weak_ptr<CoreSession> s_;
};

}  // namespace

std::shared_ptr<signal_service::SignalContext> make_signal_context(std::weak_ptr<CoreSession> session) {
  return std::make_shared<SessionSignalContext>(std::move(session));
}

std::shared_ptr<signal_service::HeartbeatContext> make_heartbeat_context(std::weak_ptr<CoreSession> session) {
  return std::make_shared<SessionHeartbeatContext>(std::move(session));
}

std::shared_ptr<account_server::AccountServerContext> make_account_server_context(std::weak_ptr<CoreSession> session) {
  return std::make_shared<SessionAccountServerContext>(std::move(session));
}

}  // namespace pn

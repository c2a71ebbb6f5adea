// The session's side of the account family's contexts: only what the
// session itself still holds (its listener registries and the services of
// other families), each call holding the session for itself alone.
#include "obs/log/log.hpp"
#include "platform/thread/os_thread.hpp"
#include "runtime/core_session/app_lifecycle.hpp"
#include "runtime/core_session/core_session.hpp"
#include "services/discovery/unified/hub.hpp"
#include "session/account/context.hpp"
#include "session/account_server/account_server.hpp"
#include "session/revocation/revocation_service.hpp"
#include "session/settings/settings_service.hpp"
#include "session/share/context.hpp"
#include "wires/ble/service.hpp"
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

// The LAN interface is discovery's; the offer listener is still the session's.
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

 private:
  const std::weak_ptr<CoreSession> s_;
};

// The friends' stores are still the session's: each handle holds the
// session while the pass that took it runs.
class SessionAccountContext final : public account::AccountContext {
 public:
  explicit SessionAccountContext(std::weak_ptr<CoreSession> s) : s_(std::move(s)) {}

  std::optional<account::FriendStores> friend_stores() override {
    auto s = s_.lock();
    if (!s) return std::nullopt;
    return account::FriendStores{std::shared_ptr<Mutex<ContactStore>>(s, &s->contact_store),
                                 std::shared_ptr<account::FriendDeviceIds>(s, &s->friend_device_ids),
                                 std::shared_ptr<GroupStoreCell>(s, &s->group_store()),
                                 std::shared_ptr<FriendEvents>(s, &s->friend_events())};
  }
  Result<std::vector<SignedCertBody>> roster_snapshot() override {
    auto s = s_.lock();
    if (!s) return fail(PnError::cancelled());
    return s->roster_snapshot();
  }
  void notify_roster_listener() override {
    if (auto s = s_.lock()) s->notify_roster_listener();
  }

 private:
  const std::weak_ptr<CoreSession> s_;
};

// A revoked device's wire is the BLE control wire's, built in a start step.
class SessionRevocationContext final : public revocation::RevocationContext {
 public:
  explicit SessionRevocationContext(std::weak_ptr<CoreSession> s) : s_(std::move(s)) {}

  bool has_running_transfer(const std::string& device_id) override {
    if (device_id.empty()) return false;
    auto s = s_.lock();
    return s && s->peer_transfers->phase_of(device_id) != sm::PeerPhase::Idle;
  }
  void tear_down(const std::string& device_id) override {
    auto s = s_.lock();
    if (!s) return;
    if (s->ble_control) s->ble_control->tear_down_revoked_peer(device_id);
    log::warn("pn::svc::account_link", {{"peer", device_id.substr(0, 16)}},
              "revoked device torn down: auto-reconnect forgotten, control wire dropped");
  }

 private:
  const std::weak_ptr<CoreSession> s_;
};

// The page's listener and the signalling service are still the session's
// (the signal service is built after the settings, which it reads).
class SessionSettingsContext final : public settings::SettingsContext {
 public:
  explicit SessionSettingsContext(std::weak_ptr<CoreSession> s) : s_(std::move(s)) {}

  void settings_changed() override {
    if (auto s = s_.lock()) s->notify_settings_changed();
  }
  void presence_switched(bool on) override {
    if (on) {
      // The re-arm may wait on the server: a thread of its own, holding the
      // session only weakly.
      auto thread = spawn_os_thread("pn-presence-arm", [weak = s_] { CoreSession::rearm_presence(weak); });
      if (!thread) panic("failed to spawn thread");
      thread->detach();
      return;
    }
    auto s = s_.lock();
    if (!s) return;
    if (auto* p = s->presence()) {
      p->stop_heartbeat();
      p->stop_signal_client();
    }
  }
  void history_changed() override {
    if (auto s = s_.lock()) s->notify_offer_listener_history_changed();
  }

 private:
  const std::weak_ptr<CoreSession> s_;
};

class SessionShareContext final : public share::ShareContext {
 public:
  explicit SessionShareContext(std::weak_ptr<CoreSession> s) : s_(std::move(s)) {}

  Result<share::Credentials> credentials() override {
    auto s = s_.lock();
    auto ids = s ? s->identity_ids() : std::nullopt;
    if (!ids) return fail(PnError::no_account());
    return share::Credentials{ids->account_id, ids->device_id, ids->signing_seed};
  }

 private:
  const std::weak_ptr<CoreSession> s_;
};

}  // namespace

std::shared_ptr<settings::SettingsContext> make_settings_context(std::weak_ptr<CoreSession> session) {
  return std::make_shared<SessionSettingsContext>(std::move(session));
}

std::shared_ptr<share::ShareContext> make_share_context(std::weak_ptr<CoreSession> session) {
  return std::make_shared<SessionShareContext>(std::move(session));
}

std::shared_ptr<account::AccountContext> make_account_context(std::weak_ptr<CoreSession> session) {
  return std::make_shared<SessionAccountContext>(std::move(session));
}

std::shared_ptr<revocation::RevocationContext> make_revocation_context(std::weak_ptr<CoreSession> session) {
  return std::make_shared<SessionRevocationContext>(std::move(session));
}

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

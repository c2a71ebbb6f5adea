// The session's side of the account family's contexts: only what the
// session itself still holds (its listener registries and the services of
// other families), each call holding the session for itself alone.
#include "obs/log/log.hpp"
#include "platform/thread/os_thread.hpp"
#include "runtime/core_session/app_lifecycle.hpp"
#include "runtime/core_session/core_session.hpp"
#include "services/discovery/unified/hub.hpp"
#include "session/settings/settings_service.hpp"
#include "session/signal/signal_service.hpp"
#include "wires/lan_discovery/socket.hpp"

namespace pn {

namespace {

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

}  // namespace

std::shared_ptr<settings::SettingsContext> make_settings_context(std::weak_ptr<CoreSession> session) {
  return std::make_shared<SessionSettingsContext>(std::move(session));
}

std::shared_ptr<signal_service::SignalContext> make_signal_context(std::weak_ptr<CoreSession> session) {
  return std::make_shared<SessionSignalContext>(std::move(session));
}

std::shared_ptr<signal_service::HeartbeatContext> make_heartbeat_context(std::weak_ptr<CoreSession> session) {
  return std::make_shared<SessionHeartbeatContext>(std::move(session));
}

}  // namespace pn

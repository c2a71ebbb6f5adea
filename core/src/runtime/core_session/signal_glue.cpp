// The signalling service's view of the session, and the session's verbs
// that forward to it: the server URL commands and the relay anchor rungs.

#include "obs/log/log.hpp"
#include "runtime/core_session/app_lifecycle.hpp"
#include "runtime/core_session/core_session.hpp"
#include "services/discovery/unified/hub.hpp"
#include "session/signal/signal_service.hpp"

namespace pn {

namespace {

constexpr std::string_view kPresenceTarget = "pn::svc::presence";

class SessionSignalContext final : public signal_service::SignalContext {
 public:
  explicit SessionSignalContext(std::weak_ptr<CoreSession> s) : s_(std::move(s)) {}

  bool alive() override { return s_.lock() != nullptr; }
  std::optional<signal_service::SignalIdentity> identity() override {
    auto s = s_.lock();
    if (!s) return std::nullopt;
    auto ids = s->identity_ids();
    if (!ids) return std::nullopt;
    return signal_service::SignalIdentity{ids->device_id, ids->signing_seed, ids->account_id};
  }
  bool has_identity() override {
    auto s = s_.lock();
    return s && s->identity_manager().has_identity();
  }
  std::optional<std::string> signal_url() override {
    auto s = s_.lock();
    if (!s) return std::nullopt;
    return *s->link_cells.signal_url.lock();
  }
  std::optional<std::string> server_base_url() override {
    auto s = s_.lock();
    if (!s) return std::nullopt;
    auto base = s->server_base_url();
    if (!base) return std::nullopt;
    return *base;
  }
  void store_signal_url(const std::string& url) override {
    if (auto s = s_.lock()) *s->link_cells.signal_url.lock() = url;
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
  bool peer_transfer_in_flight() override {
    auto s = s_.lock();
    return s && !s->peer_transfers->rows().empty();
  }
  std::shared_ptr<SessionOwner> owner() override { return s_.lock(); }
  control::SealSaltAdv salt_advert_for_peer(const std::string& peer) override {
    auto s = s_.lock();
    if (!s) return {};
    return s->seal_salt_advert(peer);
  }

 private:
  std::weak_ptr<CoreSession> s_;
};

}  // namespace

std::shared_ptr<signal_service::SignalContext> make_signal_context(std::weak_ptr<CoreSession> session) {
  return std::make_shared<SessionSignalContext>(std::move(session));
}

Presence* CoreSession::presence() { return signal_.get(); }

void CoreSession::clear_signal_server() {
  if (auto* p = presence()) p->stop_signal_client();
  link_cells.signal_url.lock()->reset();
}

Status CoreSession::set_signal_server_url(const std::string& url) {
  if (!url.starts_with("ws://") && !url.starts_with("wss://"))
    return fail(ErrorKind::InvalidArgument, "server url must start with ws:// or wss://");
  *link_cells.signal_url.lock() = url;
  if (signal_ && signal_->take_deferred_kick() && presence_online()) {
    log::debug(kPresenceTarget, "replaying the deferred WS kick (server now configured)");
    kick_signal_on_foreground();
  }
  return {};
}

Result<std::optional<ControlTransportHandle>> CoreSession::open_server_anchor(const std::string& peer) {
  if (!signal_) return std::optional<ControlTransportHandle>{};
  return signal_->open_server_anchor(peer);
}

Result<std::optional<ControlTransportHandle>> CoreSession::open_same_account_server_anchor(const std::string& peer) {
  if (!signal_) return std::optional<ControlTransportHandle>{};
  return signal_->open_same_account_server_anchor(peer);
}

}  // namespace pn

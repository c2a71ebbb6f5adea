// The session's side of the signalling client's context: what the session
// itself still holds (the identity's ids, the unified list's server lanes,
// the app's lifecycle edge, the control seal's salt advert), each call
// holding the session for itself alone.
#include "runtime/core_session/app_lifecycle.hpp"
#include "runtime/core_session/core_session.hpp"
#include "services/discovery/unified/hub.hpp"
#include "session/signal/signal_service.hpp"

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

}  // namespace

std::shared_ptr<signal_service::SignalContext> make_signal_context(std::weak_ptr<CoreSession> session) {
  return std::make_shared<SessionSignalContext>(std::move(session));
}

}  // namespace pn

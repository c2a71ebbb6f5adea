// The core session as the enrollment host: the identity's slots come from
// IdentityEnrollmentHost; the others hand out the session's parts or
// forward to its verbs. The host borrows the session: it is valid while the
// caller holds the session.
#include "platform/thread/os_thread.hpp"
#include "runtime/core_session/account_change.hpp"
#include "runtime/core_session/core_session.hpp"
#include "runtime/core_session/enrollment_host.hpp"
#include "session/enroll/enroll_service.hpp"

namespace pn {

namespace {

class SessionEnrollmentHost final : public enrollment::IdentityEnrollmentHost {
 public:
  explicit SessionEnrollmentHost(std::shared_ptr<CoreSession> session)
      : IdentityEnrollmentHost(session->identity_manager_handle(), session->roster_cache()), session_(std::move(session)) {}

  LinkState server_link_status() override { return session_->server_link_status(); }
  SafeRuntime& runtime() override { return session_->runtime(); }
  NearbyRegistries& nearby_state() override { return session_->nearby; }
  BleRegistries& ble_state() override { return session_->ble; }
  Result<std::shared_ptr<lan_discovery::DiscoverySocket>> open_discovery_socket(std::uint16_t port) override {
    return session_->open_discovery_socket(port);
  }
  Result<bool> apply_link_change(const LinkChange& change) override {
    const std::int64_t now = session_->clock().unix_now_ms();
    return session_->change_server_link([&](LinkState& link) { return change(link, now); });
  }
  // A join ends on a runtime worker and restarting discovery may wait on
  // the runtime, so the follow-up starts from a plain thread.
  void account_changed() override {
    // Before the page hears of the join: a send to this device may follow at once.
    account_change::refresh_listeners(*session_);
    auto thread = spawn_os_thread("pn-account-chg", [weak = std::weak_ptr<CoreSession>(session_)] {
      if (auto s = weak.lock()) account_change::spawn_after_account_change(s);
    });
    if (!thread) panic("failed to spawn thread");
    thread->detach();
  }

 private:
  std::shared_ptr<CoreSession> session_;
};

}  // namespace

std::shared_ptr<enrollment::EnrollmentHost> CoreSession::enrollment_host() {
  return std::make_shared<SessionEnrollmentHost>(shared_from_this());
}

// The enrollment service asks for the host per use and holds the session
// only weakly, so the session it belongs to can go.
std::shared_ptr<enroll::EnrollService> core_session::make_enroll_service(CoreSession& s) {
  enroll::EnrollContext context;
  std::weak_ptr<CoreSession> weak = s.weak_from_this();
  context.host = [weak]() -> std::shared_ptr<enrollment::EnrollmentHost> {
    auto session = weak.lock();
    return session ? session->enrollment_host() : nullptr;
  };
  context.notify_roster = [weak] {
    if (auto session = weak.lock()) session->notify_roster_listener();
  };
  context.clock = s.clock_handle();
  context.ble = [weak]() -> std::shared_ptr<wires::ble::BleControlService> {
    auto session = weak.lock();
    return session ? session->ble_control : nullptr;
  };
  context.unified_rows = [weak]() -> std::vector<UnifiedDevice> {
    auto session = weak.lock();
    return session ? session->list_unified_devices() : std::vector<UnifiedDevice>{};
  };
  return std::make_shared<enroll::EnrollService>(std::move(context));
}

}  // namespace pn

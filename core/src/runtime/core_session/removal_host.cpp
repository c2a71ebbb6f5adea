// The core session as the device removal's host: the rows it can reach now,
// the live receivers' rotation notices, the roster listener and the
// deliveries to kept siblings. It holds the session weakly, since the
// delivery threads keep it after the removal has returned.
#include <algorithm>
#include <set>

#include "runtime/core_session/core_session.hpp"
#include "session/account_change/account_changes.hpp"
#include "session/signal/signal_service.hpp"
#include "session/account/account_service.hpp"
#include "session/account/device_removal.hpp"
#include "session/receive_drivers/receive_drivers.hpp"

namespace pn {

namespace {

class SessionRemovalHost final : public device_removal::RemovalHost {
 public:
  explicit SessionRemovalHost(std::weak_ptr<CoreSession> session) : session_(std::move(session)) {}

  std::vector<device_removal::UnifiedDeviceRow> list_unified_devices() override {
    auto s = session_.lock();
    if (!s) return {};
    std::vector<std::string> ids;
    if (const auto unified = s->unified_devices()) ids = unified->device_ids();
    for (auto& id : s->sibling_device_ids())
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
    std::set<std::string> online;
    if (auto* signal = s->signal_service())
      if (auto set = signal->same_account_online()) online = std::move(*set);
    std::vector<device_removal::UnifiedDeviceRow> rows;
    for (const auto& id : ids) {
      rows.push_back({id, s->lan_data_addr(id).has_value(), s->has_live_ble_link(id), online.contains(id)});
    }
    return rows;
  }
  void replace_rotation_notices(const device_removal::ReceiverRotationNotice& notice) override {
    auto s = session_.lock();
    if (!s) return;
    for (const auto& receiver : s->nearby.receivers.live_receivers()) receiver->replace_rotation_notice(notice);
  }
  void notify_roster_listener() override {
    if (auto s = session_.lock()) s->notify_roster_listener();
  }
  Status deliver_records(const std::string& device_id, std::vector<control::AccountRotateWire>) override {
    std::shared_ptr<AccountServices> services;
    {
      auto s = session_.lock();
      if (!s) return fail(PnError::cancelled());
      services = s->neighbours().account_services;
    }
    // The account services take the records from the rotation store, where
    // the install has just put this one.
    if (!services) return fail(ErrorKind::Transport, "no control anchor to reach the device");
    return services->deliver_rotation_to_sibling(device_id);
  }
  Status rewrap_escrow(const crypto::SecretKey32& seed) override {
    auto s = session_.lock();
    if (!s) return {};
    return s->account().rewrap_escrow(seed);
  }
  void leave_old_account(const OldAccount& old) override {
    if (auto s = session_.lock()) s->account().leave_old_account(old.identity, old.new_seed, old.revoked);
  }
  void account_changed() override {
    if (auto s = session_.lock()) s->account_changes().follow_up();
  }

 private:
  std::weak_ptr<CoreSession> session_;
};

}  // namespace

Result<std::string> CoreSession::rotate_account_identity(const device_removal::RemovalRequest& request) {
  auto host = std::make_shared<SessionRemovalHost>(weak_from_this());
  // The install starts the account-change restart (discovery, registration).
  auto account = device_removal::rotate_account_identity(*identity_, roster_->cache(), host, request);
  // The running receiver presents the key there is now, also after a
  // rotation that failed part way.
  receive_drivers_->refresh_accept_identity();
  return account;
}

}  // namespace pn

#pragma once
// The desktop's roster listener: a fresh roster after every change, each
// enrolled device as a RosterDeviceRow with isSelf set for this device, and
// the revocation of this device from its account.

#include <memory>
#include <string>
#include <vector>

#include "events/app_handle.hpp"
#include "runtime/core_session/core_session.hpp"

namespace pn::desktop {

class RosterChangeListener final : public pn::RosterListener {
 public:
  // The weak session handle serves only to learn this device's id.
  RosterChangeListener(std::shared_ptr<AppHandle> app, std::weak_ptr<CoreSession> core)
      : app_(std::move(app)), core_(std::move(core)) {}

  // Records whose certificate body does not decode are left out.
  void on_roster_updated(std::vector<DeviceCert> devices) override;
  void on_account_revoked(std::string account_id, std::string handle) override;

 private:
  std::shared_ptr<AppHandle> app_;
  std::weak_ptr<CoreSession> core_;
};

}  // namespace pn::desktop

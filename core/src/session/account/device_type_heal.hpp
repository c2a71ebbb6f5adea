#pragma once
// This device's signed device type healed at open: a certificate that says
// "mobile" or "Tablet" is signed again as "desktop", and the device's type
// and OS fields are published when they differ from the synced ones, so a
// start does not raise their revisions and push them again.

namespace pn {
class Clock;
class IdentityManager;
}  // namespace pn
namespace pn::account_link {
class LinkBook;
}  // namespace pn::account_link
namespace pn::roster_service {
class RosterStores;
}

namespace pn::account {

class AccountService;

struct DeviceTypeHeal {
  IdentityManager& identity;
  roster_service::RosterStores& roster;
  account_link::LinkBook& link;
  AccountService& account;
  Clock& clock;
};

// Nothing for a revoked device or one without a certificate.
void heal_device_type(const DeviceTypeHeal& parts, bool revoked);

}  // namespace pn::account

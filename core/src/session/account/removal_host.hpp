#pragma once
// The device removal's host over the services it reaches: the unified rows
// and the siblings with where each is now, the running receivers' rotation
// notices, the roster's listeners, the record's delivery to a kept sibling,
// the escrow and the old account, the account-change follow-up. Every
// service is held weakly: the delivery threads keep the host after the
// removal has returned, and the session may close meanwhile.

#include <memory>
#include <string>

#include "domain/pn_error.hpp"
#include "session/account/device_removal.hpp"

namespace pn {
class UnifiedDevices;
}
namespace pn::peers {
class Relations;
class Addresses;
}  // namespace pn::peers
namespace pn::signal_service {
class SignalService;
}
namespace pn::wires::ble {
class BleControlService;
}
namespace pn::receive_drivers {
class ReceiveDrivers;
}
namespace pn::roster_service {
class RosterChanges;
}
namespace pn::account_change {
class AccountChanges;
}

namespace pn::account {

class AccountService;

// Hands the rotation record the install stored to a kept sibling over a
// control wire of its own; blocks: never on a runtime thread.
class RotationDelivery {
 public:
  virtual ~RotationDelivery() = default;
  virtual Status deliver_rotation_to_sibling(const std::string& device_id) = 0;
};

struct RemovalParts {
  std::weak_ptr<UnifiedDevices> unified;
  std::weak_ptr<peers::Relations> relations;  // the siblings
  std::weak_ptr<peers::Addresses> addresses;  // their LAN data addresses
  std::weak_ptr<signal_service::SignalService> signal;  // who the server says is online
  std::weak_ptr<wires::ble::BleControlService> ble;     // who has a live link
  std::weak_ptr<receive_drivers::ReceiveDrivers> receive;
  std::weak_ptr<roster_service::RosterChanges> roster;
  // None: no device is reached ("no control anchor to reach the device").
  std::weak_ptr<RotationDelivery> delivery;
  std::weak_ptr<AccountService> account;
  std::weak_ptr<account_change::AccountChanges> changes;
};

std::shared_ptr<device_removal::RemovalHost> make_removal_host(RemovalParts parts);

}  // namespace pn::account

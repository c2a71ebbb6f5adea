/*
 * Connects the device removal to the session's services, one method per thing the removal needs.
 * Each method locks the weak pointers it uses for its own call only, so no service is kept alive
 * between calls. A service that is gone makes a notification do nothing, the listing come back
 * shorter or empty, and a delivery return an error. The host keeps no state of its own beyond the
 * parts and one flag taken at construction.
 */
#include "session/account/removal_host.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include "session/account/account_service.hpp"
#include "session/account_change/account_changes.hpp"
#include "session/discovery/unified_devices.hpp"
#include "session/peers/peers.hpp"
#include "session/receive_drivers/receive_drivers.hpp"
#include "session/roster/roster_service.hpp"
#include "session/signal/signal_service.hpp"
#include "wires/ble/service.hpp"

namespace pn::account {

namespace {

class ServiceRemovalHost final : public device_removal::RemovalHost {
 public:
  // The flag reads the member `parts_`, since the parameter has already been moved from; this
  // relies on `parts_` being declared before `delivers_`.
  explicit ServiceRemovalHost(RemovalParts parts)
      : parts_(std::move(parts)), delivers_(!parts_.delivery.expired()) {}

  std::vector<device_removal::UnifiedDeviceRow> list_unified_devices() override {
    const auto relations = parts_.relations.lock();
    // Without the sibling source the list is empty, even if the unified devices could still be
    // read.
    if (!relations) return {};
    std::vector<std::string> ids;
    if (const auto unified = parts_.unified.lock()) ids = unified->device_ids();
    // Siblings follow the unified ids without duplicates: unified A, B and siblings B, C give A,
    // B, C.
    for (auto& id : relations->sibling_device_ids())
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
    std::set<std::string> online;
    // When the signal service has no answer the set stays empty, so each row is reported as not
    // online.
    if (const auto signal = parts_.signal.lock())
      if (auto set = signal->same_account_online()) online = std::move(*set);
    const auto addresses = parts_.addresses.lock();
    const auto ble = parts_.ble.lock();
    std::vector<device_removal::UnifiedDeviceRow> rows;
    for (const auto& id : ids) {
      rows.push_back({id, addresses && addresses->lan_data_addr(id).has_value(), ble && ble->has_live_link(id),
                      online.contains(id)});
    }
    return rows;
  }
  void replace_rotation_notices(const device_removal::ReceiverRotationNotice& notice) override {
    if (const auto receive = parts_.receive.lock()) receive->replace_rotation_notices(notice);
  }
  void notify_roster_listener() override {
    if (const auto roster = parts_.roster.lock()) roster->roster_changed();
  }
  Status deliver_records(const std::string& device_id, std::vector<control::AccountRotateWire>) override {
    // The delivery takes the records from the rotation store, where the
    // install has just put this one.
    if (!delivers_) return fail(ErrorKind::Transport, "no control anchor to reach the device");
    // Distinct from the check above: a delivery existed at construction and has gone since, so the
    // caller gets a cancellation instead of a transport error.
    const auto delivery = parts_.delivery.lock();
    if (!delivery) return fail(PnError::cancelled());
    return delivery->deliver_rotation_to_sibling(device_id);
  }
  Status rewrap_escrow(const crypto::SecretKey32& seed) override {
    const auto account = parts_.account.lock();
    // A missing account service counts as success here, so the caller sees no failure.
    if (!account) return {};
    return account->rewrap_escrow(seed);
  }
  void leave_old_account(const OldAccount& old) override {
    if (const auto account = parts_.account.lock()) account->leave_old_account(old.identity, old.new_seed, old.revoked);
  }
  void account_changed() override {
    if (const auto changes = parts_.changes.lock()) changes->follow_up();
  }

 private:
  const RemovalParts parts_;
  const bool delivers_;
};

}  // namespace

std::shared_ptr<device_removal::RemovalHost> make_removal_host(RemovalParts parts) {
  return std::make_shared<ServiceRemovalHost>(std::move(parts));
}

}  // namespace pn::account

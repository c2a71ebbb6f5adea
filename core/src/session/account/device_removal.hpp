#pragma once
// Removing another device of the account replaces the account key: every
// kept device gets a certificate under the new key, sealed to it with the
// new seed in one rotation record signed by the old key. The record is
// installed here first; the old account then lets the kept devices go on
// the server and this device registers under the new key; the record is
// handed to the kept devices that are reachable now, the others get it later
// from a sibling's rotation store.

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "domain/wire/control/account_messages.hpp"
#include "identity/cert/device_cert.hpp"
#include "identity/keystore/identities.hpp"
#include "identity/roster_store.hpp"
#include "platform/clock/clock.hpp"
#include "services/sessions/rotation_notice.hpp"

namespace pn {
class IdentityManager;
}

namespace pn::device_removal {

// One row of the unified device list, as far as the removal reads it.
struct UnifiedDeviceRow {
  std::string device_id;
  bool on_lan = false;
  bool on_ble = false;
  bool on_server = false;
  bool operator==(const UnifiedDeviceRow&) const = default;
};

using ReceiverRotationNotice = pn::ReceiverRotationNotice;

// The parts of the core session the removal reaches. Each delivery thread
// keeps the host, so a host holds the session itself only weakly.
class RemovalHost {
 public:
  virtual ~RemovalHost() = default;
  virtual std::vector<UnifiedDeviceRow> list_unified_devices() = 0;
  // Replaces the notice of every live receiver of incoming sessions.
  virtual void replace_rotation_notices(const ReceiverRotationNotice& notice) = 0;
  virtual void notify_roster_listener() = 0;
  // Hands records to a sibling in "account-rotate"; an error when it cannot be reached.
  virtual Status deliver_records(const std::string& device_id, std::vector<control::AccountRotateWire> records) = 0;
  // Re-wraps the recovery escrow under the new seed.
  virtual Status rewrap_escrow(const crypto::SecretKey32& new_seed) = 0;
  // The account key changed: register again and restart signalling.
  virtual void account_changed() = 0;

  // The old account as this device leaves it: installed already, not yet
  // registered under the new key, so the server still holds every device
  // under the old one.
  struct OldAccount {
    AccountIdentity identity;           // the old account key and this device, as they were
    crypto::SecretKey32 new_seed;       // the seed the old account's escrow leads the phrase to
    std::vector<std::string> revoked;   // the removed device, the kept siblings, this device last
  };
  // Leads the old account's recovery escrow to the new seed, then revokes the
  // listed devices under the old key: the server takes a device under the new
  // account only once the old one let it go, and refuses the removed one.
  // Each step is logged when it fails. None: no server (a tool).
  virtual void leave_old_account(const OldAccount&) {}
};

struct RemovalRequest {
  std::string removed_device_id;
  std::vector<SignedCertBody> roster_devices;   // this device first
  std::set<std::string> revoked;                // ids the account server lists as revoked
  std::map<std::string, crypto::PublicKey32> rotation_keys;  // published X25519 rotation keys
};

// The new account id, or the error; nothing changes before the install.
Result<std::string> rotate_account_identity(IdentityManager& identity, RosterCache& roster_cache,
                                            const std::shared_ptr<RemovalHost>& host, const RemovalRequest& request);

}  // namespace pn::device_removal

#pragma once
// The account services of the core session: the sealed field sync over the
// link and the friends' stores (with its memory of the server's names and
// the roster seam over it), the registration with its roster handle merge,
// the directory lookup, the profile's fields and avatars, the roster
// refresh with its revocations, the published rotation keys, the recovery
// escrow's writes, and device references.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "domain/crypto/secret.hpp"
#include "domain/pn_error.hpp"
#include "domain/record/stores.hpp"
#include "identity/keystore/identities.hpp"
#include "platform/clock/clock.hpp"
#include "ports/storage_backend.hpp"
#include "services/account_link/link_state.hpp"
#include "services/account_link/server_base.hpp"
#include "session/account/account_verbs.hpp"
#include "session/account/context.hpp"
#include "session/account/registration.hpp"
#include "session/account/escrow_writer.hpp"
#include "session/account/roster_refresh.hpp"
#include "session/account/rotation_inbox.hpp"
#include "session/account_server/clients.hpp"
#include "session/peers/peers.hpp"
#include "session/revocation/revocations.hpp"

namespace pn {
class IdentityManager;
class SafeRuntime;
}  // namespace pn
namespace pn::account_link {
class FieldSync;
}
namespace pn::profile_gossip {
class ChangeInbox;
}

namespace pn::account {

// What the service takes of the program and of the other services, at its build.
struct AccountParts {
  std::shared_ptr<Clock> clock;
  std::shared_ptr<SafeRuntime> runtime;
  std::shared_ptr<StorageBackend> storage;
  std::shared_ptr<IdentityManager> identity;
  std::shared_ptr<AccountContext> context;
  std::shared_ptr<account_server::AccountServerLink> server;
  std::shared_ptr<peers::Relations> relations;
  std::shared_ptr<revocation::RosterRevocations> revocations;
  // Tells the account's other devices of a profile change (profile gossip's queue).
  std::shared_ptr<profile_gossip::ChangeInbox> gossip;
  // The roster seam to use in place of the service's own, when the open was given one.
  std::shared_ptr<AccountServer> roster_seam;
  // Installs a rotation the field sync finds on the server.
  std::shared_ptr<RotationInbox> rotations;
};

class AccountService final : public AccountVerbs, public std::enable_shared_from_this<AccountService> {
 public:
  explicit AccountService(AccountParts parts);
  ~AccountService();
  AccountService(const AccountService&) = delete;
  AccountService& operator=(const AccountService&) = delete;

  void start();
  // Later verbs that reach the server fail with "account: the account
  // services are not running" and send nothing.
  void async_stop();

  // The roster and the field sync as the verbs reach the server: the given
  // seam, else the service's own over the account server's client.
  const std::shared_ptr<AccountServer>& roster_seam() const { return seam_; }

  // ---- the field sync (each pass blocks: never on a runtime thread)
  Status sync_fields() override;
  std::set<std::string> server_fields() override;

  // ---- registration and the directory (blocking; never on a runtime thread)
  // Registers this device, merges the verified roster's handles into the
  // saved link, then runs a sync pass.
  Result<LinkStatus> register_with_server() override;
  // The account id the directory holds for the handle.
  Result<std::string> resolve_user(const std::string& handle) override;

  // ---- the roster (blocking on the server: never on a runtime thread)
  // The verified roster folded into the link; new revocations applied.
  Result<VerifiedRoster> refresh_server_roster() override;
  // The roster and the synced fields as the server answers this device now
  // (the roster verified); a server that does not know this device says so
  // (it is not registered anew).
  ServerResult<VerifiedRoster> ask_roster() override;
  ServerResult<std::map<std::string, VersionedField>> ask_fields() override;
  // The published X25519 keys of the wanted devices (the field sync's).
  Result<std::map<std::string, std::array<std::uint8_t, 32>>> collect_device_keys(
      const std::set<std::string>& wanted) override;
  // The id of the roster device whose public key the hex text is, else the text.
  std::string resolve_device_ref(const std::string& text) override;

  // ---- the profile
  // The revision rule, then the link saved: whether the field changed, or
  // the save's error.
  Result<bool> apply_profile_field(const std::string& name, const std::string& value) override;
  // As above, then the page and profile gossip hear of a change.
  Result<bool> publish_profile_change(const std::string& name, const std::string& value) override;
  void adopt_profile_fields(const std::vector<ProfileFields::Entry>& entries);
  // NoAccount without an identity; InvalidArgument past the value's cap; a
  // failed save is the caller's failure.
  Status set_avatar_value(const std::string& field, const std::string& value) override;
  // "device.<id>.avatar" for this device or another of its account, else UnknownDevice.
  Result<std::string> device_avatar_key(const std::string& device_id) override;

  // ---- the recovery escrow (blocking on the server: never on a runtime thread)
  // The server client's error (no address, not https) or NoAccount first.
  Result<recovery::EscrowWriter> escrow_writer() override;
  // The escrow wrapped again under the seed this device holds now, for the
  // account it is on (nothing without a recovery record).
  Status write_current_escrow();

  // ---- the fields of an account this device is registered under (blocking)
  // Pushes `push` as written by this device under the account `account_id`
  // (this device's key signs; the account may be one it is leaving), then
  // pulls that account's fields whole.
  ServerResult<std::map<std::string, VersionedField>> exchange_fields(const std::string& account_id,
                                                                      std::map<std::string, VersionedField> push,
                                                                      bool heal = true);
  // The account this device is on now ("" without one).
  std::string current_account_id();

 private:
  class SyncHost;
  class OwnSeam;
  struct Pass;
  bool running() const { return running_->load(); }
  // A committed rotation of this account among the synced fields that this
  // device has not installed: handed to the seed-epoch exchange's heal.
  void take_rotations(const std::map<std::string, VersionedField>& fields);
  // The escrow wrapped again under `seed`, when a recovery record is stored
  // (nothing to do without one).
  Status write_escrow(const crypto::SecretKey32& seed);
  // The verified roster's devices the local roster lacks (revoked ones
  // aside) join it; whether it changed.
  bool learn_roster_devices(const VerifiedRoster& roster, const AccountIdentity& id,
                            const std::set<std::string>& revoked);
  std::optional<AccountIdentity> identity();

  const std::shared_ptr<Clock> clock_;
  const std::shared_ptr<SafeRuntime> runtime_;
  const std::shared_ptr<StorageBackend> storage_;
  const std::shared_ptr<IdentityManager> identity_;
  const std::shared_ptr<AccountContext> context_;
  const std::shared_ptr<account_server::AccountServerLink> server_;
  const std::shared_ptr<peers::Relations> relations_;
  const std::shared_ptr<revocation::RosterRevocations> revocations_;
  const std::shared_ptr<profile_gossip::ChangeInbox> gossip_;
  const std::shared_ptr<RotationInbox> rotations_;
  const std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(false);
  // The server's names between passes ("sync server fields lock").
  const std::shared_ptr<account_link::FieldSync> field_sync_;
  // What one pass takes, shared with the own seam.
  const std::shared_ptr<Pass> pass_;
  const std::shared_ptr<AccountServer> seam_;
};

}  // namespace pn::account

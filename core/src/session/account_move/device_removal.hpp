#pragma once
// Removing another device of the account replaces the account key: every
// kept device gets a certificate under the new key, sealed to it with the
// new seed in one rotation record signed by the old key. The rotation is
// claimed on the account server first, and what it leaves to do (the old
// account's escrow and the removed device's revocation there, the
// registration under the new key, the record handed to every kept sibling)
// is written down before the record is installed here; the account move
// then does it, resuming after any failure or crash.

#include <map>
#include <optional>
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
#include "session/account_move/move_book.hpp"

namespace pn {
class IdentityManager;
}

namespace pn::device_removal {

using ReceiverRotationNotice = pn::ReceiverRotationNotice;

// The parts of the core session the removal reaches. The host holds the
// session itself only weakly.
class RemovalHost {
 public:
  virtual ~RemovalHost() = default;
  // Replaces the notice of every live receiver of incoming sessions.
  virtual void replace_rotation_notices(const ReceiverRotationNotice& notice) = 0;
  virtual void notify_roster_listener() = 0;
  // Before anything changes here: the rotation claimed on the account
  // server, so that a second remover of the account at the same moment
  // learns of it (refused: another device's rotation comes first; a
  // committed one is followed). The claim's committed form to publish once
  // installed; none without a server (a tool).
  virtual Result<std::optional<std::string>> claim(const AccountIdentity&, const control::AccountRotateWire&) {
    return std::optional<std::string>();
  }
  // The claim taken back: the install failed.
  virtual void withdraw(const AccountIdentity&, const control::AccountRotateWire&) {}
  // What the rotation leaves to do on the server and for the kept
  // siblings, written before the install: a failure stops the removal
  // before anything changed. Then it runs (`run_moves`), also after a crash.
  virtual Status record_move(account_move::Move move) = 0;
  virtual void discard_move(const std::string& to) = 0;
  // The install for `to` is done: its move runs.
  virtual void run_moves(const std::string& to) = 0;
  // The account key changed: the listeners, discovery, signalling follow.
  virtual void account_changed() = 0;
  // The roster version the account link last learnt (revocations name it).
  virtual std::int64_t roster_version() = 0;
};

struct RemovalRequest {
  std::string removed_device_id;
  std::vector<SignedCertBody> roster_devices;   // this device first
  std::set<std::string> revoked;                // ids the account server lists as revoked
  std::map<std::string, crypto::PublicKey32> rotation_keys;  // published X25519 rotation keys
};

// The new account id, or the error; nothing changes before the install
// (a refused claim may have started to follow another device's rotation).
Result<std::string> rotate_account_identity(IdentityManager& identity, RosterCache& roster_cache,
                                            const std::shared_ptr<RemovalHost>& host, const RemovalRequest& request);

}  // namespace pn::device_removal

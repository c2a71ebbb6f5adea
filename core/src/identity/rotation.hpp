#pragma once
// Account rotation records: building one when a device is removed, checking
// a received one, and installing it (new account seed and certificate, the
// rotation store, the roster cache emptied, the escrow re-wrapped).

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/crypto/cert_body.hpp"
#include "domain/identity/rotation/codec.hpp"
#include "domain/wire/control/account_messages.hpp"
#include "identity/cert/device_cert.hpp"
#include "identity/keystore/identities.hpp"
#include "identity/roster_store.hpp"

namespace pn {
class IdentityManager;
}

namespace pn::rotation {

using codec::VersionedU64;

VersionedU64 from_wire(const control::WireVersioned<std::uint64_t>& w);
control::WireVersioned<std::uint64_t> to_wire(const VersionedU64& v);

// One device that stays in the account.
struct KeptDevice {
  std::string device_id;
  CertBody body;                   // its current certificate body
  crypto::PublicKey32 rotation_pub{};  // the X25519 key the new key is sealed to
};

// The body of a kept device's new certificate: `aid` the new account key and
// `v` 1, the rest as it was.
CertBody rotated_body(const CertBody& current, const crypto::PublicKey32& new_account_pub);

// A record: every kept device's new certificate signed with the new seed and
// sealed, with the seed, to its rotation key; signed by the old account key.
// Two kept devices sharing a rotation key are refused (InvalidArgument), so
// no key and zero nonce is ever used twice.
Result<control::AccountRotateWire> build_record(const AccountIdentity& old_identity,
                                                const crypto::Ed25519KeyPair& new_account,
                                                std::span<const KeptDevice> kept, std::string_view removed_device_id,
                                                const VersionedU64& new_version,
                                                crypto::RandomSource& random = crypto::os_random());

struct OpenedRecord {
  crypto::SecretKey32 new_seed;
  crypto::PublicKey32 new_account_pub{};
  SignedCertBody new_cert;
  VersionedU64 version;
};

// Whether the record is signed by `old_account_pub` (and decodes).
bool signed_by(const control::AccountRotateWire& record, const crypto::PublicKey32& old_account_pub);

// The checks a device runs on a received record, in order; the first failure
// is returned and nothing is changed.
Result<OpenedRecord> open_record(const control::AccountRotateWire& record, const AccountIdentity& me,
                                 std::string_view own_device_id, const VersionedU64& epoch);

struct InstallContext {
  IdentityManager& identity;
  RosterCache& roster_cache;
  // Re-wraps the recovery escrow under the new seed (the recovery service),
  // asked only when the key store holds a recovery record; a failure is
  // only logged. Empty: nothing to re-wrap.
  std::function<Status(const crypto::SecretKey32& new_seed)> rewrap_escrow;
  // Starts the account-change restart (register again, signalling). Empty:
  // nothing runs on this account (a tool).
  std::function<void()> account_changed;
  // Called after each file an install writes ("record", "seed", "cert"):
  // what is on disk then is what a kill at that point leaves.
  std::function<void(std::string_view step)> after_write;
  // Before a checked record is stored, while the key it retires (`me`'s) is
  // still held: what the install leaves to do on the server is written
  // down. A failure stops the install before anything changed. Empty: none.
  std::function<Status(const AccountIdentity& me, const control::AccountRotateWire& record)> before_store;
};

// At open: an install killed after its record was stored but before the new
// seed reached the key store is finished from that record. Whether one was.
Result<bool> finish_interrupted_install(IdentityManager& manager);

// Checks and installs each record in order, each against the state the one
// before it left: the number applied, or the first failure (the records
// before it stay applied). `peer` names the delivering device in the logs.
Result<std::size_t> install_rotation(InstallContext& ctx, std::span<const control::AccountRotateWire> records,
                                     std::string_view peer);

}  // namespace pn::rotation

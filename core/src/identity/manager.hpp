#pragma once
// IdentityManager: this device's identity around its key store. The nearby
// identity (device key, X25519 pair, TLS certificate) exists from the first
// start; the account identity adds the account seed and the account-signed
// device certificate kept in self_cert.bin.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "domain/crypto/cert_body.hpp"
#include "domain/named_mutex.hpp"
#include "domain/pn_error.hpp"
#include "identity/cert/device_cert.hpp"
#include "identity/keystore/store.hpp"
#include "platform/clock/clock.hpp"

namespace pn {

inline constexpr std::string_view kSelfCertFile = "self_cert.bin";

struct SelfCertRecord {
  std::string account_id;  // lowercase hex SHA-256 of aid
  std::string device_id;   // lowercase hex SHA-256 of did
  SignedCertBody cert;
  crypto::PublicKey32 aid{};
  crypto::PublicKey32 did{};

  friend bool operator==(const SelfCertRecord&, const SelfCertRecord&) = default;
};

class IdentityManager;

// self_cert.bin: "PNIC", version 1 (16-bit little-endian), the body length
// (32-bit big-endian), the body, the 64-byte signature.
struct SelfCert {
  static Status write_file(const IdentityManager& manager, const SignedCertBody& cert);
  // NoAccount without an account or without the file.
  static Result<SelfCertRecord> load(const IdentityManager& manager);
  static crypto::Bytes encode(const SignedCertBody& cert);

  // Whether a failed load is one the key store can mend: the file is
  // missing, or its keys are not the key store's (a crash between a key
  // install and the certificate write).
  static bool resignable(const PnError& load_error);
  // Signs a certificate for the key store's account and device keys, keeping
  // name, type and enrolment time from the persisted certificate, else from
  // this device's roster entry, else the defaults. A failed write is logged
  // and the record still returned: the next open writes it again.
  static Result<SelfCertRecord> resign_from_keystore(const IdentityManager& manager, const PnError& load_error);
};

class IdentityManager {
 public:
  IdentityManager(std::shared_ptr<Keystore> keystore, std::shared_ptr<Clock> clock);

  // Opens the identity right after the key store: loads self_cert.bin when
  // the key store has an account, else makes the nearby identity when the
  // key store holds no material yet.
  static Result<std::shared_ptr<IdentityManager>> open(std::shared_ptr<Keystore> keystore,
                                                       std::shared_ptr<Clock> clock);

  const std::shared_ptr<Keystore>& keystore() const { return keystore_; }
  const std::filesystem::path& data_dir() const { return keystore_->data_dir(); }
  Clock& clock() const { return *clock_; }

  bool has_identity() const;
  std::optional<SelfCertRecord> record() const;
  std::optional<SignedCertBody> self_cert() const;
  std::optional<std::string> device_id() const;
  std::optional<std::string> account_id() const;

  // Advanced by one whenever the local identity is wiped.
  std::uint64_t generation() const { return generation_.load(); }

  // Re-signs this device's certificate with the type "desktop": the new
  // certificate, nothing without an identity, or the error.
  Result<std::optional<SignedCertBody>> heal_device_type();

  // Replaces the record (identity creation, enrollment, rotation install).
  void set_record(SelfCertRecord record);
  // The local wipe: empties the identity and advances the generation.
  void clear();

  // Held by every writer of self_cert.bin and the record (creation,
  // re-signing, rotation install) from reading the current state to the
  // replacement, so they cannot overwrite each other's certificate.
  struct WriteToken {};
  Mutex<WriteToken>::Guard lock_writes() const { return write_lock_.lock(); }

 private:
  std::shared_ptr<Keystore> keystore_;
  std::shared_ptr<Clock> clock_;
  mutable Mutex<std::optional<SelfCertRecord>> state_{"identity state lock"};
  mutable Mutex<WriteToken> write_lock_{"identity write lock"};
  std::atomic<std::uint64_t> generation_{0};
};

namespace identity {

// Creates this device's account identity with the account seed: AccountExists
// when the key store has one already. Reuses the nearby identity's keys.
Status create_device_identity(IdentityManager& manager, std::span<const std::uint8_t, 32> account_seed,
                              std::string_view device_name, std::string_view device_type);

}  // namespace identity
}  // namespace pn

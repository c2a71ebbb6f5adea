#pragma once
// Keystore: this device's long-term secrets, sealed in keystore.bin in the
// data directory with ChaCha20-Poly1305 under a 32-byte file key. Version 2
// files carry the file key wrapped by the user data protection layer; version
// 1 files derive it from the fallback passphrase (Argon2id). A version 1 file
// is upgraded as soon as the protection works; the old file stays as
// keystore.bin.v1 until a version 2 file has opened once.
//
// Writes are serialised by one install lock held from the copy of the record
// to the rename of the file, so overlapping installs cannot lose an update.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "domain/crypto/primitives.hpp"
#include "domain/named_mutex.hpp"
#include "domain/pn_error.hpp"
#include "identity/keystore/blob.hpp"
#include "identity/keystore/identities.hpp"
#include "platform/data_protection/data_protection.hpp"
#include "platform/host_key_store/host_key_store.hpp"

namespace pn {

inline constexpr std::string_view kKeystoreFile = "keystore.bin";
inline constexpr std::string_view kKeystoreBackupFile = "keystore.bin.v1";

// The deployment setting that holds the fallback passphrase.
inline constexpr const char* kPassphraseSetting = "PN_KEYSTORE_PASSPHRASE";

struct KeystoreOptions {
  // The fallback passphrase (a deployment setting; see fallback_passphrase_setting).
  // Needed only for the passphrase form: a version 1 file, or no key protection.
  std::optional<std::string> passphrase;
  // The user data protection; the process user's when empty.
  std::shared_ptr<data_protection::DataProtection> os_protection;
  // The secure random source; the operating system's when null.
  crypto::RandomSource* random = nullptr;
};

// The fallback passphrase as this deployment configures it: the value of
// PN_KEYSTORE_PASSPHRASE, nothing when unset or empty.
std::optional<std::string> fallback_passphrase_setting();

class Keystore {
 public:
  // The fields of a keystore.bin, not yet opened.
  struct ParsedFile {
    std::array<std::uint8_t, 6> header{};
    std::array<std::uint8_t, 16> salt{};
    std::array<std::uint8_t, 12> nonce{};
    std::optional<std::vector<std::uint8_t>> wrapped_key;
    std::vector<std::uint8_t> ciphertext;
  };

  static Result<std::shared_ptr<Keystore>> open(const std::filesystem::path& data_dir, KeystoreOptions options = {});

  const std::filesystem::path& data_dir() const { return data_dir_; }
  // The secure random source the key store draws from.
  crypto::RandomSource& random() const;

  // Writes the file with the record, then holds it in memory. On failure the
  // record in memory is unchanged.
  Status install(KeyMaterial material);
  // NoAccount without an account.
  Status replace_account_seed(std::span<const std::uint8_t, 32> seed);
  Status set_recovery(RecoveryRecord record);

  KeyProtection protection() const;
  bool has_account() const;

  // Key material install and queries.
  bool has_device_key() const;
  std::optional<crypto::SecretKey32> local_secret() const;
  std::optional<RecoveryRecord> recovery_record() const;
  Status install_identity(std::span<const std::uint8_t, 32> account_seed, const crypto::Ed25519KeyPair& device,
                          const TlsKeyPair& tls, const crypto::X25519KeyPair& x25519);

  // Keystore "Nearby device identity unprovisioned (no device key / TLS cert)" without material.
  Result<NearbyIdentity> nearby_identity() const;
  Result<std::string> device_id_hex() const;
  // Lowercase hex SHA-256 of the TLS certificate; only with an account.
  std::optional<std::string> tls_cert_fingerprint() const;
  // The account identity; NoAccount without material or with a zero seed.
  Result<AccountIdentity> account_identity() const;
  // The 16-byte value with this device's public key, or with nothing when
  // no nearby identity is held.
  std::pair<std::array<std::uint8_t, 16>, std::optional<crypto::PublicKey32>> device_key_public(
      const std::array<std::uint8_t, 16>& value) const;
  // A copy of the held record.
  std::optional<KeyMaterial> material() const;

  // The key store part of the local wipe: drops the material, zeroes the
  // file key and marks a re-key, then removes keystore.bin.v1 (ignoring
  // failures) and keystore.bin ("remove keystore: {}").
  Status wipe();

  // Whether the next install makes a new salt and file key first.
  bool rekey_pending() const;

  static Status write_file(const std::filesystem::path& data_dir, std::span<const std::uint8_t, 16> salt,
                           std::span<const std::uint8_t, 32> file_key,
                           const std::optional<std::vector<std::uint8_t>>& wrapped_key,
                           std::span<const std::uint8_t> plaintext, crypto::RandomSource& random);
  static Result<ParsedFile> parse_v1(std::span<const std::uint8_t> file);
  static Result<ParsedFile> parse_v2(std::span<const std::uint8_t> file);
  // Removes keystore.bin.v1; every failure is ignored.
  static void remove_backup(const std::filesystem::path& data_dir);

  struct KeyState {
    std::optional<crypto::SecretBytes> passphrase;
    std::optional<std::vector<std::uint8_t>> wrapped_key;
    crypto::SecretKey32 file_key;
    std::array<std::uint8_t, 16> salt{};
    bool rekey_pending = false;
  };

  Keystore(std::filesystem::path data_dir, KeystoreOptions options);

 private:
  struct InstallLock {};

  Result<crypto::SecretKey32> passphrase_key(std::span<const std::uint8_t, 16> salt) const;
  // Install with the install lock held by the caller.
  Status install_locked(KeyMaterial material);
  Status upgrade_to_wrapped();

  std::filesystem::path data_dir_;
  KeystoreOptions options_;
  std::shared_ptr<data_protection::DataProtection> os_;
  mutable Mutex<InstallLock> install_lock_{"keystore install lock"};
  mutable Mutex<KeyState> key_state_{"keystore lock"};
  mutable Mutex<std::optional<KeyMaterial>> material_{"keystore material lock"};
};

}  // namespace pn

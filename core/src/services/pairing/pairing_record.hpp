#pragma once
// A completed nearby pairing and the pairings.bin store that keeps them:
// "PNPR", version 1 (16-bit little-endian), a 12-byte nonce, then the JSON
// pairing file sealed with ChaCha20-Poly1305 under a key derived from this
// device's Ed25519 seed, the 6-byte header as associated data.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/crypto/primitives.hpp"
#include "domain/crypto/secret.hpp"
#include "domain/pn_error.hpp"
#include "domain/record/record.hpp"
#include "ports/storage_backend.hpp"

namespace pn {

inline constexpr std::string_view kPairingsFile = "pairings.bin";
inline constexpr std::size_t kPairingsFileCap = 1'048'576;
inline constexpr std::size_t kPairingRecordCap = 256;
inline constexpr std::string_view kPairingStoreLabel = "pellun/pairing-store/v1";

struct PairingRecord {
  std::array<std::uint8_t, 16> pairing_id{};
  std::array<std::uint8_t, 32> peer_device_pub{};
  std::array<std::uint8_t, 32> peer_eph_pub{};
  std::array<std::uint8_t, 32> own_eph_pub{};
  std::array<std::uint8_t, 32> peer_tls_cert_fp{};
  std::string peer_name;
  std::string peer_device_type;
  std::array<std::uint8_t, 32> transcript_hash{};
  std::array<std::uint8_t, 32> pairing_key{};
  friend bool operator==(const PairingRecord&, const PairingRecord&) = default;
};

struct PersistedRecord {
  std::string peer_id;
  PairingRecord record;
};

// A peer's count of mismatched comparisons, kept so a restart does not lift
// its lockout.
struct PersistedLockout {
  std::string peer_id;
  std::uint32_t count = 0;
  std::int64_t last_unix_ms = 0;
};
inline constexpr std::size_t kPersistedLockoutCap = 256;

// The key of a pairing this device removed, kept until its unpair notice
// reached the peer: only a wire on which the peer proves it is told.
struct PersistedNoticeKey {
  std::string peer_id;
  std::array<std::uint8_t, 32> pairing_key{};
  std::array<std::uint8_t, 32> peer_device_pub{};
  std::int64_t until_unix_ms = 0;
};
inline constexpr std::size_t kPersistedNoticeKeyCap = 256;

struct PairingFile {
  std::vector<PersistedRecord> records;
  std::vector<std::string> unpaired;
  std::vector<PersistedLockout> lockouts;
  std::vector<PersistedNoticeKey> notice_keys;
};

// Where the pairing service saves its records.
struct PairingStore {
  std::filesystem::path path;
  crypto::SecretKey32 key;
  std::shared_ptr<StorageBackend> storage;
};

namespace pairing_store {

// HKDF-SHA256 without salt over the device seed, info "pellun/pairing-store/v1".
crypto::SecretKey32 store_key(std::span<const std::uint8_t, 32> device_seed);

// The file's bytes for these records and unpaired ids, under a fresh nonce.
Result<std::vector<std::uint8_t>> seal(const PairingFile& file, std::span<const std::uint8_t, 32> key,
                                       crypto::RandomSource& random = crypto::os_random());

enum class LoadOutcome : std::uint8_t { Missing, Read, TooLarge, Unreadable };

struct Loaded {
  LoadOutcome outcome = LoadOutcome::Missing;
  std::size_t file_size = 0;
  // Where a file that could not be used went (nothing when it stayed).
  std::optional<std::filesystem::path> set_aside_as;
  // Records in file order, those listed as unpaired dropped, at most 256.
  std::vector<PersistedRecord> records;
  std::vector<PersistedLockout> lockouts;  // at most 256
  std::vector<PersistedNoticeKey> notice_keys;  // at most 256
};

// Reads the store through the backend; logs the size and unreadable
// warnings and moves such a file aside ("pairings.bin.corrupt", ...).
Loaded load(StorageBackend& storage, const std::filesystem::path& path, std::span<const std::uint8_t, 32> key);

}  // namespace pairing_store
}  // namespace pn

namespace pn::record {

template <>
struct Codec<PersistedRecord> {
  static void write(Writer& w, const PersistedRecord& r);
  static Decoded read(const Value& v, PersistedRecord& out);
  static std::string expected() { return "struct PersistedRecord"; }
};

template <>
struct Describe<PersistedLockout> {
  using L = PersistedLockout;
  static constexpr auto record = make_record<L>("PersistedLockout", required("peer_id", &L::peer_id),
                                                required("count", &L::count),
                                                required("last_unix_ms", &L::last_unix_ms));
};

template <>
struct Describe<PersistedNoticeKey> {
  using K = PersistedNoticeKey;
  static constexpr auto record =
      make_record<K>("PersistedNoticeKey", required("peer_id", &K::peer_id), required("pairing_key", &K::pairing_key),
                     required("peer_device_pub", &K::peer_device_pub), required("until_unix_ms", &K::until_unix_ms));
};

template <>
struct Describe<PairingFile> {
  static constexpr auto record = make_record<PairingFile>("PairingFile", required("records", &PairingFile::records),
                                                          required("unpaired", &PairingFile::unpaired),
                                                          defaulted("lockouts", &PairingFile::lockouts),
                                                          defaulted_omitted("notice_keys", &PairingFile::notice_keys));
};

}  // namespace pn::record

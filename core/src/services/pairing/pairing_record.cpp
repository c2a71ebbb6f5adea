/*
 * Turns the pairing tables into the bytes of one encrypted file and back. seal writes the tables
 * as text, encrypts that under a fresh nonce and puts header and nonce in front; load undoes these
 * steps in reverse and reports how far it got as an outcome instead of an error. Both need the
 * same key, which store_key derives from the device seed. The codec at the top flattens each
 * nested record into a single stored object, so the stored names can differ from those in memory.
 */
#include "services/pairing/pairing_record.hpp"

#include <fmt/format.h>

#include "domain/crypto/kdf.hpp"
#include "domain/crypto/primitives.hpp"
#include "domain/record/store_file.hpp"
#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"

namespace pn {

namespace record {

namespace {
// The stored form names the certificate fingerprint "peer_tls_cert_fp_raw".
struct PersistedForm {
  std::string peer_id;
  std::array<std::uint8_t, 16> pairing_id{};
  std::array<std::uint8_t, 32> peer_device_pub{};
  std::array<std::uint8_t, 32> peer_eph_pub{};
  std::array<std::uint8_t, 32> own_eph_pub{};
  std::array<std::uint8_t, 32> peer_tls_cert_fp_raw{};
  std::string peer_name;
  std::string peer_device_type;
  std::array<std::uint8_t, 32> transcript_hash{};
  std::array<std::uint8_t, 32> pairing_key{};
};
}  // namespace

template <>
struct Describe<PersistedForm> {
  using F = PersistedForm;
  static constexpr auto record = make_record<F>(
      "PersistedRecord", required("peer_id", &F::peer_id), required("pairing_id", &F::pairing_id),
      required("peer_device_pub", &F::peer_device_pub), required("peer_eph_pub", &F::peer_eph_pub),
      required("own_eph_pub", &F::own_eph_pub), required("peer_tls_cert_fp_raw", &F::peer_tls_cert_fp_raw),
      required("peer_name", &F::peer_name), required("peer_device_type", &F::peer_device_type),
      required("transcript_hash", &F::transcript_hash), required("pairing_key", &F::pairing_key));
};

void Codec<PersistedRecord>::write(Writer& w, const PersistedRecord& r) {
  const auto& p = r.record;
  // Both this form and the PairingRecord built in read are filled by position. Five of the fields
  // are 32-byte arrays, so two swapped entries would still compile and store a key under the wrong
  // name; keep the order equal to the struct's.
  Codec<PersistedForm>::write(w, PersistedForm{r.peer_id, p.pairing_id, p.peer_device_pub, p.peer_eph_pub,
                                               p.own_eph_pub, p.peer_tls_cert_fp, p.peer_name, p.peer_device_type,
                                               p.transcript_hash, p.pairing_key});
}

Decoded Codec<PersistedRecord>::read(const Value& v, PersistedRecord& out) {
  // Decoding goes into a local form first, so a failure returns with out untouched.
  PersistedForm f;
  if (auto r = Codec<PersistedForm>::read(v, f); !r) return r;
  out.peer_id = std::move(f.peer_id);
  out.record = PairingRecord{f.pairing_id,           f.peer_device_pub, f.peer_eph_pub,
                             f.own_eph_pub,          f.peer_tls_cert_fp_raw, std::move(f.peer_name),
                             std::move(f.peer_device_type), f.transcript_hash, f.pairing_key};
  return {};
}

}  // namespace record

namespace pairing_store {

namespace {

// Written in front of the file and also passed as associated data, so seal and load must agree on
// all six bytes. A file with another version number fails the comparison in load and counts as
// Unreadable.
constexpr std::array<std::uint8_t, 6> kHeader{'P', 'N', 'P', 'R', 1, 0};

}  // namespace

// The result depends on the seed and the label alone. After a change of either, existing files no
// longer open and load moves them aside.
crypto::SecretKey32 store_key(std::span<const std::uint8_t, 32> device_seed) {
  const std::array<std::uint8_t, 32> no_salt{};
  const auto prk = crypto::kdf::hkdf_extract(no_salt, device_seed);
  return crypto::kdf::hkdf_expand32(prk.span(), kPairingStoreLabel);
}

Result<std::vector<std::uint8_t>> seal(const PairingFile& file, std::span<const std::uint8_t, 32> key,
                                       crypto::RandomSource& random) {
  std::string text = record::write(file);
  std::array<std::uint8_t, 12> nonce{};
  // The key stays the same from save to save, and ChaCha20-Poly1305 must not see a nonce twice
  // under one key. Without random bytes nothing is sealed.
  if (auto r = random.fill(nonce); !r) {
    crypto::secure_zero(text.data(), text.size());
    return fail(ErrorKind::Internal, "csprng: {}", r.error());
  }
  auto sealed = crypto::aead::seal(key, nonce, kHeader, crypto::as_bytes(text));
  // The text holds the pairing keys in the clear, so it is wiped here as well as on the failure
  // path above.
  crypto::secure_zero(text.data(), text.size());
  std::vector<std::uint8_t> out(kHeader.begin(), kHeader.end());
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.insert(out.end(), sealed.begin(), sealed.end());
  return out;
}

Loaded load(StorageBackend& storage, const std::filesystem::path& path, std::span<const std::uint8_t, 32> key) {
  Loaded out;
  // Only a missing file is an empty table. Anything else that cannot be
  // used is moved aside first, so the next write cannot destroy pairings
  // that a transient error or a changed key made unreadable.
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link is not taken for a missing file. A
  // failed status query also goes on to the read below.
  if (std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::not_found) return out;
  // Runs before any table is filled, so the result it returns carries an outcome but no records.
  auto set_aside = [&](LoadOutcome outcome, std::string_view why) {
    out.outcome = outcome;
    out.set_aside_as = record::set_aside_damaged(path, why);
    return out;
  };
  auto bytes = storage.read(path);
  if (!bytes) {
    log::warn(log_targets::svc_pairing, {{"error", bytes.error().display()}},
              "pairing record store unreadable, starting empty");
    return set_aside(LoadOutcome::Unreadable, "pairing record store pairings.bin cannot be read");
  }
  out.file_size = bytes->size();
  // A file of exactly 1,048,576 bytes still passes; one byte more is TooLarge.
  if (bytes->size() > kPairingsFileCap) {
    log::warn(log_targets::svc_pairing, "pairing record store is {} bytes, past the {} cap — ignoring it",
              bytes->size(), kPairingsFileCap);
    return set_aside(LoadOutcome::TooLarge, "pairing record store pairings.bin is past its size cap");
  }
  auto unreadable = [&] {
    log::warn(log_targets::svc_pairing, "pairing record store unreadable, starting empty");
    return set_aside(LoadOutcome::Unreadable, "pairing record store pairings.bin does not open");
  };
  // 18 is the 6-byte header plus the 12-byte nonce. The size test must come first, because the
  // comparison and the subspans below rely on those bytes being there.
  if (bytes->size() < 18 || !std::equal(kHeader.begin(), kHeader.end(), bytes->begin())) return unreadable();
  const std::span<const std::uint8_t> all(*bytes);
  auto plain = crypto::aead::open(key, all.subspan<6, 12>(), kHeader, all.subspan(18));
  if (!plain) return unreadable();
  auto file = record::read<PairingFile>(
      std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
  // Wiped before the parse result is looked at, so a text that does not parse is cleared too.
  crypto::secure_zero(plain->data(), plain->size());
  if (!file) return unreadable();
  out.outcome = LoadOutcome::Read;
  for (auto& r : file->records) {
    // The unpaired list wins over a record for the same peer. A skipped record does not count
    // towards the cap.
    if (std::find(file->unpaired.begin(), file->unpaired.end(), r.peer_id) != file->unpaired.end()) continue;
    if (out.records.size() >= kPairingRecordCap) break;
    out.records.push_back(std::move(r));
  }
  for (auto& l : file->lockouts) {
    if (out.lockouts.size() >= kPersistedLockoutCap) break;
    out.lockouts.push_back(std::move(l));
  }
  for (auto& k : file->notice_keys) {
    if (out.notice_keys.size() >= kPersistedNoticeKeyCap) break;
    out.notice_keys.push_back(k);
    crypto::secure_zero(k.pairing_key.data(), k.pairing_key.size());
  }
  // Moving a record moves its strings but only copies its arrays, so the keys are still in the
  // parsed file and are wiped here.
  for (auto& r : file->records) crypto::secure_zero(r.record.pairing_key.data(), r.record.pairing_key.size());
  return out;
}

}  // namespace pairing_store
}  // namespace pn

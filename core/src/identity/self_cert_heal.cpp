// Mending self_cert.bin from the key store: the key store holds the account
// seed and the device key, so a missing certificate, or one left for the
// previous account key by an interrupted install, is signed again instead of
// leaving the device unable to open.
#include <algorithm>
#include <string>

#include "domain/crypto/encoding.hpp"
#include "identity/manager.hpp"
#include "identity/roster_codec.hpp"
#include "identity/roster_store.hpp"
#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "platform/fs/private_file.hpp"

namespace pn {

namespace {

// Must stay equal to the message load returns when the keys differ, because resignable compares
// the text.
constexpr std::string_view kMismatch = "persisted self-cert does not match keystore material";

// The persisted certificate's body, whatever keys it names.
std::optional<CertBody> persisted_body(const IdentityManager& manager) {
  // A file signed for an earlier account key is still wanted for its name, type and enrolment
  // time, so the keys are not compared here. The size check comes before the length bytes at
  // offsets 6 to 9 are read.
  auto file = fs_util::read_file(manager.data_dir() / std::string(kSelfCertFile));
  if (!file || file->size() <= 73) return std::nullopt;
  const auto bytes = crypto::as_bytes(*file);
  const std::uint64_t len = (std::uint64_t{bytes[6]} << 24) | (std::uint64_t{bytes[7]} << 16) |
                            (std::uint64_t{bytes[8]} << 8) | std::uint64_t{bytes[9]};
  if (bytes.size() != 74 + len) return std::nullopt;
  auto body = CertBody::from_cbor(bytes.subspan(10, static_cast<std::size_t>(len)));
  if (!body) return std::nullopt;
  return std::move(*body);
}

// This device's certificate body as the roster last stored it.
std::optional<CertBody> roster_body(const IdentityManager& manager, const std::string& device_id) {
  auto file = fs_util::read_file(manager.data_dir() / std::string(kRosterFile));
  // The explicit length 6 keeps the final zero byte in the comparison; a plain literal would end
  // before it.
  if (!file || file->size() < 6 || file->substr(0, 6) != std::string_view("PNRS\x01\x00", 6)) return std::nullopt;
  auto wire = record::read<roster_wire::WireRoster>(std::string_view(*file).substr(6));
  if (!wire) return std::nullopt;
  for (const auto& e : wire->entries) {
    // The first entry with this id decides: if its certificate does not decode, the search ends
    // and resign_from_keystore uses its defaults.
    if (e.device_id != device_id) continue;
    auto cbor = encoding::from_hex(e.cert_cbor);
    if (!cbor) return std::nullopt;
    auto body = CertBody::from_cbor(*cbor);
    if (!body) return std::nullopt;
    return std::move(*body);
  }
  return std::nullopt;
}

}  // namespace

// Malformed files also give Internal, so the kind alone is not enough. The message separates a key
// mismatch, which is mended, from a bad header or length, which is not.
bool SelfCert::resignable(const PnError& load_error) {
  return load_error.kind() == ErrorKind::NoAccount ||
         (load_error.kind() == ErrorKind::Internal && load_error.message() == kMismatch);
}

Result<SelfCertRecord> SelfCert::resign_from_keystore(const IdentityManager& manager, const PnError& load_error) {
  auto id = manager.keystore()->account_identity();
  if (!id) return fail(id.error());
  const std::string device_id = key_id_hex(id->device_pub);
  // The local file is preferred, then the roster, then fixed defaults. When the file is missing,
  // the first step finds nothing and the roster can still supply the name.
  std::optional<CertBody> kept = persisted_body(manager);
  if (!kept) kept = roster_body(manager, device_id);
  CertBody body;
  if (kept) {
    body = std::move(*kept);
  } else {
    body.name = "device";
    body.type = "desktop";
    body.enrolled = std::max<std::int64_t>(manager.clock().unix_now_ms(), 0);
  }
  // These three are overwritten wherever the body came from, and before signing, so that the next
  // load finds keys equal to the key store's. The other fields are carried over.
  body.v = 1;
  body.aid = id->account.public_key;
  body.did = id->device_pub;
  auto cert = sign_device_cert(body, id->account.seed.span());

  const bool missing = load_error.kind() == ErrorKind::NoAccount;
  // A failed write is logged but not returned, because the record built below does not depend on
  // the file.
  if (auto r = write_file(manager, cert); !r) {
    log::warn(log_targets::svc_identity, {{"error", r.error().display()}},
              "the re-signed self-cert could not be written; this open uses it from memory and the next open "
              "signs it again");
  } else {
    log::warn(log_targets::svc_identity, {{"cause", missing ? "missing" : "keys differ"}},
              "self-cert re-signed from the key store's account and device keys");
  }
  SelfCertRecord rec;
  rec.aid = body.aid;
  rec.did = body.did;
  rec.account_id = key_id_hex(rec.aid);
  rec.device_id = device_id;
  rec.cert = std::move(cert);
  return rec;
}

}  // namespace pn

/*
 * Converts a signed device certificate to the bytes of the self-cert file and back. The layout is
 * 6 header bytes, a 4-byte big-endian body length, the CBOR body and a 64-byte signature.
 * write_file encodes it and replaces the file through a temporary; load takes the layout apart
 * again and accepts the result if its keys match the key store's.
 */
#include <unistd.h>

#include "identity/manager.hpp"
#include "platform/fs/private_file.hpp"

namespace pn {

namespace {
// load compares all six bytes, so changing one makes it refuse files already on disk.
constexpr std::array<std::uint8_t, 6> kHeader{'P', 'N', 'I', 'C', 1, 0};
}

crypto::Bytes SelfCert::encode(const SignedCertBody& cert) {
  crypto::Bytes out(kHeader.begin(), kHeader.end());
  const auto n = static_cast<std::uint32_t>(cert.body.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
  out.insert(out.end(), cert.body.begin(), cert.body.end());
  out.insert(out.end(), cert.sig.begin(), cert.sig.end());
  return out;
}

Status SelfCert::write_file(const IdentityManager& manager, const SignedCertBody& cert) {
  // Must come before encode, whose cast to 32 bits would drop the high part of a larger size.
  if (cert.body.size() >= (std::uint64_t{1} << 32)) return fail(ErrorKind::Internal, "self-cert body too large");
  const auto bytes = encode(cert);
  const auto target = manager.data_dir() / std::string(kSelfCertFile);
  const auto temp = manager.data_dir() / fmt::format("{}.tmp.{}", kSelfCertFile, ::getpid());
  auto r = fs_util::replace_private_file(target, temp, bytes);
  if (r) return {};
  const auto text = fs_util::error_text(r.error().error);
  switch (r.error().stage) {
    case fs_util::WriteStage::Create: return fail(ErrorKind::Io, "create self-cert tmp: {}", text);
    case fs_util::WriteStage::Write: return fail(ErrorKind::Io, "write self-cert: {}", text);
    case fs_util::WriteStage::Sync: return fail(ErrorKind::Io, "fsync self-cert: {}", text);
    case fs_util::WriteStage::Rename: return fail(ErrorKind::Io, "rename self-cert: {}", text);
  }
  return fail(ErrorKind::Io, "write self-cert: {}", text);
}

Result<SelfCertRecord> SelfCert::load(const IdentityManager& manager) {
  auto id = manager.keystore()->account_identity();
  if (!id) return fail(id.error());
  auto file = fs_util::read_file(manager.data_dir() / std::string(kSelfCertFile));
  if (!file) {
    // A missing file is told apart from other read errors because resignable takes NoAccount as
    // leave to sign a new certificate.
    if (file.error() == std::errc::no_such_file_or_directory) return fail(PnError::no_account());
    return fail(ErrorKind::Io, "read self-cert: {}", file.error().message());
  }
  const auto bytes = crypto::as_bytes(*file);
  // 74 bytes are fixed (6 + 4 + 64), so this check also covers the length bytes read next.
  if (bytes.size() <= 73 || !std::equal(kHeader.begin(), kHeader.end(), bytes.begin()))
    return fail(ErrorKind::Internal, "self-cert file malformed (header)");
  const std::uint64_t len = (std::uint64_t{bytes[6]} << 24) | (std::uint64_t{bytes[7]} << 16) |
                            (std::uint64_t{bytes[8]} << 8) | std::uint64_t{bytes[9]};
  // The size must fit exactly: a length of 300 needs a 374-byte file, so truncated files and
  // trailing bytes are both refused.
  if (bytes.size() != 74 + len) return fail(ErrorKind::Internal, "self-cert file malformed (length)");
  SelfCertRecord rec;
  rec.cert.body.assign(bytes.begin() + 10, bytes.begin() + 10 + static_cast<std::ptrdiff_t>(len));
  std::copy(bytes.begin() + 10 + static_cast<std::ptrdiff_t>(len), bytes.end(), rec.cert.sig.begin());
  auto body = CertBody::from_cbor(rec.cert.body);
  if (!body) return fail(body.error());
  // resignable recognises this failure by its message, so kMismatch in self_cert_heal.cpp has to
  // change along with it.
  if (body->aid != id->account.public_key || body->did != id->device_pub)
    return fail(ErrorKind::Internal, "persisted self-cert does not match keystore material");
  rec.aid = body->aid;
  rec.did = body->did;
  rec.account_id = key_id_hex(rec.aid);
  rec.device_id = key_id_hex(rec.did);
  return rec;
}

}  // namespace pn

/*
 * Builds, parses and checks the signed account advert. On the sending side, build_advert signs the
 * account key from the certificate together with a timestamp and packs the certificate into a
 * base64url envelope. On the receiving side, validate_advert unpacks that envelope, rebuilds the
 * same signed bytes and then applies the time window and the replay guard. The encoder and decoder
 * must agree on the byte layout, and signer and verifier both go through signature_input, so a
 * change there breaks adverts between devices running different builds.
 */
#include "services/discovery/engine/service/advert.hpp"

#include <algorithm>
#include <vector>

#include "domain/crypto/encoding.hpp"

namespace pn::discovery {

crypto::Bytes signature_input(const crypto::PublicKey32& account_pub, std::int64_t nonce_ts) {
  crypto::Bytes out(kAdvertLabel.begin(), kAdvertLabel.end());
  out.insert(out.end(), account_pub.begin(), account_pub.end());
  const auto u = static_cast<std::uint64_t>(nonce_ts);
  // The cast to unsigned keeps the two's complement bits, so a negative timestamp also has one
  // fixed encoding. A nonce_ts of 258 ends in the bytes 01 02.
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
  return out;
}

std::string cert_envelope_encode(const SignedCertBody& cert) {
  crypto::Bytes raw;
  raw.reserve(4 + cert.body.size() + 64);
  const auto n = static_cast<std::uint32_t>(cert.body.size());
  for (int i = 3; i >= 0; --i) raw.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  raw.insert(raw.end(), cert.body.begin(), cert.body.end());
  raw.insert(raw.end(), cert.sig.begin(), cert.sig.end());
  return encoding::base64url_encode(raw);
}

Result<SignedCertBody> cert_envelope_decode(std::string_view text) {
  auto raw = encoding::base64url_decode(text);
  if (!raw) return fail(ErrorKind::Protocol, "advert cert base64 decode: not unpadded base64url");
  // 68 bytes is the smallest envelope: a 4-byte length and a 64-byte signature around an empty
  // body. This check must precede the reads of the first four bytes.
  if (raw->size() <= 67) return fail(ErrorKind::Protocol, "advert cert too short");
  // Held in 64 bits so that n + 68 cannot wrap, even for a length field of 0xFFFFFFFF. A body of
  // 200 bytes needs exactly 268 bytes; trailing bytes are refused too.
  const std::uint64_t n = (std::uint64_t{(*raw)[0]} << 24) | (std::uint64_t{(*raw)[1]} << 16) |
                          (std::uint64_t{(*raw)[2]} << 8) | std::uint64_t{(*raw)[3]};
  if (raw->size() != n + 68)
    return fail(ErrorKind::Protocol, "advert cert length mismatch: expected {} got {}", n + 68, raw->size());
  SignedCertBody out;
  out.body.assign(raw->begin() + 4, raw->begin() + 4 + static_cast<std::ptrdiff_t>(n));
  std::copy(raw->end() - 64, raw->end(), out.sig.begin());
  return out;
}

Result<std::string> build_advert(const std::string& account_id, const std::string& fingerprint,
                                 const SignedCertBody& cert, const crypto::SecretKey32& signing_seed,
                                 std::int64_t nonce_ts) {
  // The body is parsed only to obtain the account key that goes under the signature; the
  // certificate itself is sent with its bytes unchanged.
  auto body = CertBody::from_cbor(cert.body);
  if (!body) return fail(ErrorKind::Protocol, "build_advert: malformed cert body: {}", body.error().message());
  const auto input = signature_input(body->aid, nonce_ts);
  const auto sig = crypto::ed25519_sign(signing_seed, input);
  DiscoveryAdvert a;
  a.account_id = account_id;
  a.cert = cert_envelope_encode(cert);
  a.membership_sig = encoding::base64url_encode(sig);
  a.nonce_ts = nonce_ts;
  a.fingerprint = fingerprint;
  return record::write(a);
}

Result<DiscoveryAdvert> parse_advert(std::string_view bytes) {
  return record::read_or<DiscoveryAdvert>(bytes, ErrorKind::Protocol, "parse_advert: ");
}

void AdvertReplayGuard::prune(std::int64_t now_ms) {
  const std::int64_t floor = now_ms - kFreshPastMs;
  // The floor equals the lower bound in validate_advert, so for the same now_ms a dropped entry
  // belongs to an advert the window check refuses anyway.
  std::erase_if(seen, [&](const Entry& e) { return e.nonce_ts < floor; });
  if (seen.size() <= kReplayKeep) return;
  std::vector<Entry> all(seen.begin(), seen.end());
  std::sort(all.begin(), all.end(), [](const Entry& a, const Entry& b) { return a.nonce_ts < b.nonce_ts; });
  // Erases the oldest timestamps until kReplayKeep remain: with 258 entries, the first three of
  // the sorted copy go.
  for (std::size_t i = 0; i + kReplayKeep < all.size(); ++i) seen.erase(all[i]);
}

Result<Validated> validate_advert(const DiscoveryAdvert& advert, const crypto::PublicKey32& account_pub,
                                  const std::string& own_fingerprint, Mutex<AdvertReplayGuard>& guard_mutex,
                                  std::int64_t now_ms) {
  auto guard = guard_mutex.lock();
  auto cert = cert_envelope_decode(advert.cert);
  if (!cert) return fail(cert.error());
  auto body = identity::cert::verify_device_cert(cert->body, cert->sig, account_pub);
  if (!body) return fail(body.error());
  auto sig = encoding::base64url_decode(advert.membership_sig);
  if (!sig) return fail(ErrorKind::Protocol, "membershipSig base64 decode: not unpadded base64url");
  if (sig->size() != 64) return fail(ErrorKind::Protocol, "membershipSig must be 64 bytes");
  if (!crypto::ed25519_valid_public_key(body->did)) return fail(ErrorKind::CertInvalid, "cert did is not a valid point");
  crypto::Signature64 s{};
  std::copy(sig->begin(), sig->end(), s.begin());
  if (!crypto::ed25519_verify(body->did, signature_input(body->aid, advert.nonce_ts), s))
    return fail(ErrorKind::CertInvalid, "membershipSig verification failed");
  const std::int64_t lo = now_ms - kFreshPastMs;
  const std::int64_t hi = now_ms + kFreshFutureMs;
  // Both bounds are inclusive. With now_ms at 1,000,000, timestamps from 880,000 to 1,030,000
  // pass.
  if (advert.nonce_ts < lo || advert.nonce_ts > hi)
    return fail(ErrorKind::Protocol, "advert nonceTs {} outside replay window [{}, {}]", advert.nonce_ts, lo, hi);
  if (advert.fingerprint == own_fingerprint)
    return fail(ErrorKind::Protocol, "advert fingerprint equals our own (self-guard)");
  const std::string device_id = encoding::to_hex(crypto::sha256(body->did));
  guard->prune(now_ms);
  // Recording comes last, so an advert that failed an earlier check leaves no entry. The insert is
  // both test and record: a pair already present makes it return false.
  if (!guard->seen.insert({device_id, advert.nonce_ts}).second)
    return fail(ErrorKind::Protocol, "advert replay: (device_id,nonce_ts) already seen");
  return Validated{device_id, std::move(*cert)};
}

}  // namespace pn::discovery

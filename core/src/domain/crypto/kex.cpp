/*
 * Builds and checks the signed hellos of a session, and derives the session key from the X25519
 * result. On the receiving side the order matters: the envelope is decoded, the account signature
 * over the certificate is checked, and only then is the device key inside it used to check the
 * hello's own signature. Bad peer input comes back as an error, while a failing random source ends
 * the process. The lane check is a separate entry point for peers whose account key may be one of
 * several.
 */
#include "domain/crypto/kex.hpp"

#include <algorithm>

#include "domain/crypto/concat.hpp"
#include "domain/crypto/encoding.hpp"
#include "domain/crypto/kdf.hpp"
#include "domain/nearby_error.hpp"
#include "domain/panic.hpp"

namespace pn::crypto {

X25519KeyPair x25519_ephemeral(RandomSource& source) {
  auto pair = generate_x25519_keypair(source);
  if (!pair) panic("OS CSPRNG must be available");
  return std::move(*pair);
}

Result<SecretKey32> x25519_shared(std::span<const std::uint8_t, 32> own_secret, const PublicKey32& peer_public) {
  const SecretKey32 working(own_secret);
  auto shared = x25519(working, peer_public);
  if (!shared) return fail(ErrorKind::CertInvalid, "low-order X25519 point");
  return std::move(*shared);
}

std::optional<std::array<std::uint8_t, 32>> b64url_decode_32(std::string_view text) {
  auto bytes = encoding::base64url_decode(text);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  std::array<std::uint8_t, 32> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

std::optional<std::array<std::uint8_t, 64>> b64url_decode_64(std::string_view text) {
  auto bytes = encoding::base64url_decode(text);
  if (!bytes || bytes->size() != 64) return std::nullopt;
  std::array<std::uint8_t, 64> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

}  // namespace pn::crypto

namespace pn::cert_envelope {

std::string encode(const SignedCertBody& cert) {
  crypto::Bytes raw;
  raw.reserve(4 + cert.body.size() + cert.sig.size());
  const auto len = static_cast<std::uint32_t>(cert.body.size());
  // Writes the length high byte first: a 300-byte body gives 00 00 01 2c, and the raw envelope is
  // then 4 + 300 + 64 = 368 bytes.
  for (int shift = 24; shift >= 0; shift -= 8) raw.push_back(static_cast<std::uint8_t>(len >> shift));
  raw.insert(raw.end(), cert.body.begin(), cert.body.end());
  raw.insert(raw.end(), cert.sig.begin(), cert.sig.end());
  return encoding::base64url_encode(raw);
}

Result<SignedCertBody> decode(std::string_view text) {
  auto raw = encoding::base64url_decode(text);
  if (!raw) return fail(ErrorKind::CertInvalid, "cert not base64url");
  // 68 is the 4 length bytes plus the 64-byte signature, so an empty body passes here. This must
  // precede the reads of the first four bytes.
  if (raw->size() < 68) return fail(ErrorKind::CertInvalid, "cert envelope too short");
  const std::uint64_t len = (std::uint64_t{(*raw)[0]} << 24) | (std::uint64_t{(*raw)[1]} << 16) |
                            (std::uint64_t{(*raw)[2]} << 8) | std::uint64_t{(*raw)[3]};
  // len is 64 bits wide, so adding 68 cannot wrap even for a length field of ff ff ff ff.
  // Requiring equality refuses trailing bytes as well as a cut-off body, and keeps the copies
  // below in range.
  if (raw->size() != len + 68) return fail(ErrorKind::CertInvalid, "cert envelope length mismatch");
  SignedCertBody out;
  out.body.assign(raw->begin() + 4, raw->begin() + 4 + static_cast<std::ptrdiff_t>(len));
  std::copy(raw->end() - 64, raw->end(), out.sig.begin());
  return out;
}

}  // namespace pn::cert_envelope

namespace pn::session_kex {

namespace {

std::string device_id_of(const crypto::PublicKey32& did) { return encoding::to_hex(crypto::sha256(did)); }

// Has an effect on an AccountKeys lane alone; the other lanes carry no removal list and pass. The
// id is computed from the certificate's device key as lowercase hex, so the set must hold that
// same form to match.
Status removed_device_check(const CertLane& lane, const CertBody& body) {
  const auto* keys = std::get_if<AccountKeys>(&lane);
  if (keys && keys->removed_device_ids.contains(device_id_of(body.did)))
    return fail(PnError::from_nearby(NearbyError::of(NearbyError::Kind::CertLane,
                                                     "rotation-heal: a device this account removed is never admitted")));
  return {};
}

}  // namespace

crypto::SecretKey32 derive_session_key(std::span<const std::uint8_t, 32> shared,
                                       std::span<const std::uint8_t, 16> session_id, const crypto::PublicKey32& eph_a,
                                       const crypto::PublicKey32& eph_b) {
  auto da = crypto::sha256(eph_a);
  auto db = crypto::sha256(eph_b);
  // If da starts with 9f and db with 03, they are swapped and the info reads label, 03..., 9f....
  // The peer, passing the keys the other way round, builds the same bytes.
  if (db < da) std::swap(da, db);  // std::array compares bytes as unsigned values
  const auto info = crypto::concat(kSessionKeyLabel, da, db);
  const auto prk = crypto::kdf::hkdf_extract(session_id, shared);
  return crypto::kdf::hkdf_expand32(prk, crypto::ByteView(info));
}

crypto::Bytes bind_transcript(std::span<const std::uint8_t, 16> session_id, const crypto::PublicKey32& eph_pub,
                              std::span<const std::uint8_t, 32> tls_cert_fp) {
  return crypto::concat(kBindLabel, session_id, eph_pub, tls_cert_fp);
}

// The device seed signs a transcript that includes the new ephemeral public key, so the returned
// pair and signature belong together and must be sent and used as one. If the fingerprint does not
// parse, the pair just made is dropped with the error.
Result<SignedHello> sign_hello(const HelloIdentity& identity, std::span<const std::uint8_t, 16> session_id) {
  SignedHello out{crypto::x25519_ephemeral(), {}};
  const auto fp = encoding::from_hex_array<32>(identity.tls_cert_fp_hex);
  if (!fp) return fail(PnError::from_nearby(NearbyError::of(NearbyError::Kind::SameAccountKex, "our tlsCertFp not 32 bytes")));
  const crypto::SecretKey32 seed(identity.device_seed);
  out.eph_sig = crypto::ed25519_sign(seed, bind_transcript(session_id, out.eph.public_key, *fp));
  return out;
}

// The fields are views that borrow the message's text, so the message must outlive the result.
HelloFields fields_of(const control::SessionHello& h) {
  return {h.session_id, h.device_cert, h.eph_pub, h.tls_cert_fp, h.eph_sig};
}

HelloFields fields_of(const control::SessionAck& a) {
  return {a.session_id, a.device_cert, a.eph_pub, a.tls_cert_fp, a.eph_sig};
}

Result<crypto::PublicKey32> verify_session_hello(const HelloFields& hello, const CertBody& peer_cert) {
  const auto eph = crypto::b64url_decode_32(hello.eph_pub);
  if (!eph) return fail(ErrorKind::CertInvalid, "bad eph_pub");
  const auto sid = encoding::from_hex_array<16>(hello.session_id);
  if (!sid) return fail(ErrorKind::CertInvalid, "bad session id");
  const auto fp = encoding::from_hex_array<32>(hello.tls_cert_fp);
  if (!fp) return fail(ErrorKind::CertInvalid, "bad tlsCertFp");
  const auto sig = crypto::b64url_decode_64(hello.eph_sig);
  if (!sig) return fail(ErrorKind::CertInvalid, "bad eph_sig");
  // The transcript is rebuilt from the decoded values of the hello, so a change to the session id,
  // ephemeral key or fingerprint makes the signature check fail. Comparing those values with the
  // live connection is not done here.
  const auto msg = bind_transcript(*sid, *eph, *fp);
  if (!crypto::ed25519_valid_public_key(peer_cert.did)) return fail(ErrorKind::CertInvalid, "cert did not a valid point");
  if (!crypto::ed25519_verify(peer_cert.did, msg, *sig))
    return fail(ErrorKind::CertInvalid, "eph_sig verification failed");
  return *eph;
}

Result<VerifiedHello> verify_hello(const HelloFields& hello, const crypto::PublicKey32& account_key) {
  auto cert = cert_envelope::decode(hello.device_cert);
  if (!cert) return fail(cert.error());
  // The device key in the body means nothing until the account's signature over it holds, so this
  // step must come before verify_session_hello uses that key.
  auto body = identity::cert::verify_device_cert(cert->body, cert->sig, account_key);
  if (!body) return fail(body.error());
  auto eph = verify_session_hello(hello, *body);
  if (!eph) return fail(eph.error());
  return VerifiedHello{std::move(*cert), std::move(*body), *eph};
}

Result<LaneCertCheck> verify_peer_cert_for_lane(const CertLane& lane, const crypto::PublicKey32& own_account_key,
                                                const SignedCertBody& cert) {
  std::vector<crypto::PublicKey32> candidates;
  if (std::holds_alternative<OwnAccount>(lane)) candidates.push_back(own_account_key);
  else if (const auto* one = std::get_if<AccountKey>(&lane)) candidates.push_back(one->key);
  else candidates = std::get<AccountKeys>(lane).keys;

  // Holds the error of the latest key that failed; it stays empty when the lane has no keys.
  std::optional<PnError> last;
  for (const auto& key : candidates) {
    auto body = identity::cert::verify_device_cert(cert.body, cert.sig, key);
    if (!body) {
      last = body.error();
      continue;
    }
    // Runs even though the signature is good: a removed device can still hold a certificate signed
    // by a trusted key. The first key that verifies decides the result, and later keys are not
    // tried.
    if (auto removed = removed_device_check(lane, *body); !removed) return fail(removed.error());
    return LaneCertCheck(VerifiedPeerCert(std::move(*body), cert));
  }
  // The other two lanes have exactly one candidate, so reaching this line means it failed and last
  // is set. An AccountKeys lane goes on, even with an empty key list.
  if (!std::holds_alternative<AccountKeys>(lane)) return fail(std::move(*last));

  auto body = CertBody::from_cbor(cert.body);
  if (!body) return fail(body.error());
  // This body is unsigned as far as is known here, so the check can refuse the peer but proves
  // nothing in its favour. A certificate that claims a removed device is not handed back for
  // settling.
  if (auto removed = removed_device_check(lane, *body); !removed) return fail(removed.error());
  return LaneCertCheck(UnsettledPeerCert{std::move(*body), cert});
}

}  // namespace pn::session_kex

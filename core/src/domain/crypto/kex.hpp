#pragma once
// Session key agreement and certificate binding. Each side makes an
// ephemeral X25519 pair, signs (session id, ephemeral key, TLS certificate
// fingerprint) with its Ed25519 device key and sends that with its
// account-signed certificate in a session-hello or session-ack. The receiver
// checks the certificate under the account key its trust lane names, the
// binding under the certified device key, and both derive one session key.

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "domain/crypto/cert_body.hpp"
#include "domain/crypto/primitives.hpp"
#include "domain/crypto/secret.hpp"
#include "domain/pn_error.hpp"
#include "domain/wire/control/session_messages.hpp"
#include "identity/cert/device_cert.hpp"

namespace pn::crypto {

// A fresh pair from the secure random source; the process ends with "OS
// CSPRNG must be available" when the source fails.
X25519KeyPair x25519_ephemeral(RandomSource& source = os_random());

// CertInvalid "low-order X25519 point" when the result would be all zero.
Result<SecretKey32> x25519_shared(std::span<const std::uint8_t, 32> own_secret, const PublicKey32& peer_public);

// Unpadded base64url of exactly 32 or 64 bytes, else nothing.
std::optional<std::array<std::uint8_t, 32>> b64url_decode_32(std::string_view text);
std::optional<std::array<std::uint8_t, 64>> b64url_decode_64(std::string_view text);

}  // namespace pn::crypto

namespace pn::cert_envelope {

// How a device certificate travels in a hello: unpadded base64url of
// L (u32 big-endian), the L body bytes, the 64-byte account signature.
std::string encode(const SignedCertBody& cert);
// CertInvalid "cert not base64url", "cert envelope too short", "cert envelope
// length mismatch".
Result<SignedCertBody> decode(std::string_view text);

}  // namespace pn::cert_envelope

namespace pn::session_kex {

inline constexpr std::string_view kSessionKeyLabel = "pellun/session/v1";
inline constexpr std::string_view kBindLabel = "pellun/session-bind/v1";

using SessionId = std::array<std::uint8_t, 16>;

// HKDF-SHA256: salt the session id, IKM the shared secret, info the label and
// the SHA-256 of both ephemeral keys, smaller digest first (so either order
// of the two keys gives the same key).
crypto::SecretKey32 derive_session_key(std::span<const std::uint8_t, 32> shared,
                                       std::span<const std::uint8_t, 16> session_id, const crypto::PublicKey32& eph_a,
                                       const crypto::PublicKey32& eph_b);

// The label, the session id, the signer's ephemeral key and its TLS
// certificate fingerprint: the bytes a hello's ephSig signs (not hashed).
crypto::Bytes bind_transcript(std::span<const std::uint8_t, 16> session_id, const crypto::PublicKey32& eph_pub,
                              std::span<const std::uint8_t, 32> tls_cert_fp);

// What a device signs its hellos with.
struct HelloIdentity {
  std::string tls_cert_fp_hex;      // SHA-256 of its TLS certificate, hex
  crypto::SecretKey32 device_seed;  // its Ed25519 device seed
};

struct SignedHello {
  crypto::X25519KeyPair eph;
  crypto::Signature64 eph_sig{};
};

// A new ephemeral pair and its binding signature. Protocol "same-account KEX:
// our tlsCertFp not 32 bytes" when the own fingerprint is not 32 bytes of hex.
Result<SignedHello> sign_hello(const HelloIdentity& identity, std::span<const std::uint8_t, 16> session_id);

// The members of a received session-hello or session-ack that the checks read.
struct HelloFields {
  std::string_view session_id;
  std::string_view device_cert;
  std::string_view eph_pub;
  std::string_view tls_cert_fp;
  std::string_view eph_sig;
};
HelloFields fields_of(const control::SessionHello& hello);
HelloFields fields_of(const control::SessionAck& ack);

// Checks the binding under the certificate's device key; the peer's
// ephemeral key. CertInvalid "bad eph_pub", "bad session id", "bad
// tlsCertFp", "bad eph_sig", "cert did not a valid point", "eph_sig
// verification failed".
Result<crypto::PublicKey32> verify_session_hello(const HelloFields& hello, const CertBody& peer_cert);

struct VerifiedHello {
  SignedCertBody cert;
  CertBody body;
  crypto::PublicKey32 eph_pub{};
};

// Decodes the hello's certificate envelope, checks it under the account key,
// then the binding; the first failure.
Result<VerifiedHello> verify_hello(const HelloFields& hello, const crypto::PublicKey32& account_key);

// What the verifier knows of the account keys that may have signed a peer's
// certificate.
struct OwnAccount {};
struct AccountKey {
  crypto::PublicKey32 key{};
};
struct AccountKeys {
  std::vector<crypto::PublicKey32> keys;
  std::set<std::string, std::less<>> removed_device_ids;  // 64 lowercase hex each
};
using CertLane = std::variant<OwnAccount, AccountKey, AccountKeys>;

class VerifiedPeerCert;
struct UnsettledPeerCert;
using LaneCertCheck = std::variant<VerifiedPeerCert, UnsettledPeerCert>;

// Tries the lane's candidate keys in order (own account key, the lane's key,
// or each of its keys). OwnAccount and AccountKey return the last failure;
// AccountKeys hands back an unsettled certificate instead. For AccountKeys a
// device the account removed is refused: CertInvalid "rotation-heal: a device
// this account removed is never admitted".
Result<LaneCertCheck> verify_peer_cert_for_lane(const CertLane& lane, const crypto::PublicKey32& own_account_key,
                                                const SignedCertBody& cert);

// A certificate whose signature checked out under a key its lane trusts.
// Only verify_peer_cert_for_lane makes one.
class VerifiedPeerCert {
 public:
  const CertBody& body() const { return body_; }
  const SignedCertBody& cert() const { return cert_; }

 private:
  friend Result<LaneCertCheck> verify_peer_cert_for_lane(const CertLane&, const crypto::PublicKey32&,
                                                         const SignedCertBody&);
  VerifiedPeerCert(CertBody body, SignedCertBody cert) : body_(std::move(body)), cert_(std::move(cert)) {}
  CertBody body_;
  SignedCertBody cert_;
};

// No key of an AccountKeys lane signed the certificate: its decoded body is
// NOT vouched for by any signature. It carries the certificate as received,
// for the caller to settle (for example against a rotation record).
struct UnsettledPeerCert {
  CertBody unverified_body;
  SignedCertBody cert;
};

}  // namespace pn::session_kex

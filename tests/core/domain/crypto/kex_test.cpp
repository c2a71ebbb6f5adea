/*
 * Exercises the session key exchange end to end: signed hellos, certificate envelopes, key
 * derivation and the choice of account key a peer certificate is checked under. A Side plays one
 * party; its hello() yields both the message and the ephemeral pair, so a test can verify the
 * message as the peer would and then derive the key from the matching secret. All hellos are
 * signed for the one session id kKexSid, so a check made under another id has to fail. The refusal
 * tests start from a valid hello or certificate, change one thing and compare the exact error
 * text, which also shows which check spoke first.
 */
#include "domain/crypto/kex.hpp"

#include <gtest/gtest.h>

#include "domain/crypto/concat.hpp"
#include "domain/crypto/encoding.hpp"
#include "domain/crypto/kdf.hpp"
#include "support/identity_fixtures.hpp"

namespace pn::session_kex {
namespace {

using encoding::base64url_encode;
using encoding::to_hex;

constexpr session_kex::SessionId kKexSid{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// One side of an exchange: an account, a device certified by it, a TLS fingerprint.
struct Side {
  crypto::SecretKey32 account_seed;
  crypto::PublicKey32 account_pub{};
  crypto::Ed25519KeyPair device;
  SignedCertBody cert;
  std::array<std::uint8_t, 32> tls_fp{};

  // The account seed is fixed by fill, while the device pair is new on every run, so tests compare
  // against the fields and not against constants. The certificate is made in the body because it
  // needs both the account seed and the finished device key.
  explicit Side(std::uint8_t fill) : account_seed(test::seed_of(fill)), device(crypto::generate_ed25519_keypair()) {
    account_pub = crypto::ed25519_from_seed(account_seed).public_key;
    cert = test::make_cert(account_seed, device.public_key);
    // Any 32 bytes would do as a fingerprint; hashing a text that contains fill gives each side
    // its own.
    tls_fp = crypto::sha256(crypto::as_bytes("tls cert of side " + std::to_string(fill)));
  }
  HelloIdentity identity() const { return {to_hex(tls_fp), device.seed}; }

  // A session-hello as the side would send it, and its ephemeral pair.
  std::pair<control::SessionHello, crypto::X25519KeyPair> hello() const {
    // Creates a new ephemeral pair on each call and signs it together with the session id and this
    // side's fingerprint, so two hellos from one side carry different keys.
    auto signed_hello = sign_hello(identity(), kKexSid);
    EXPECT_TRUE(signed_hello);
    control::SessionHello h;
    h.session_id = to_hex(kKexSid);
    h.device_cert = cert_envelope::encode(cert);
    h.eph_pub = base64url_encode(signed_hello->eph.public_key);
    h.tls_cert_fp = to_hex(tls_fp);
    h.eph_sig = base64url_encode(signed_hello->eph_sig);
    h.kex = true;
    // The pair goes back to the caller because its secret is not in the message and is needed
    // later for the shared secret.
    return {h, std::move(signed_hello->eph)};
  }
};

// Folds success and failure into one string, so a single EXPECT_EQ states the expected outcome and
// prints the actual error when it differs.
std::string error_text(const auto& r) { return r ? std::string("ok") : r.error().message(); }

TEST(SessionKey, BothSidesAgreeWhateverTheOrder) {
  const auto a = crypto::x25519_ephemeral();
  const auto b = crypto::x25519_ephemeral();
  auto ab = crypto::x25519_shared(a.secret, b.public_key);
  auto ba = crypto::x25519_shared(b.secret, a.public_key);
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(*ab, *ba);
  const auto k1 = derive_session_key(*ab, kKexSid, a.public_key, b.public_key);
  const auto k2 = derive_session_key(*ba, kKexSid, b.public_key, a.public_key);
  // Each side passes its own public key first, so the two calls have their keys swapped. Equal
  // results mean the derivation does not depend on who calls it.
  EXPECT_EQ(k1, k2);

  // HKDF(salt = session id, IKM = shared, info = label || smaller digest || larger digest).
  auto da = crypto::sha256(a.public_key), db = crypto::sha256(b.public_key);
  // Sorting the digests gives both sides the same info bytes without agreeing on who is first.
  if (db < da) std::swap(da, db);
  const auto info = crypto::concat(kSessionKeyLabel, da, db);
  EXPECT_EQ(k1, crypto::kdf::hkdf_expand32(crypto::kdf::hkdf_extract(kKexSid, *ab), crypto::ByteView(info)));

  // The session id is the salt, so one flipped bit in it must give another key for the same shared
  // secret and public keys.
  auto other_sid = kKexSid;
  other_sid[0] ^= 1;
  EXPECT_NE(derive_session_key(*ab, other_sid, a.public_key, b.public_key), k1);
}

TEST(SessionKey, LowOrderPeerKeyRefused) {
  const auto a = crypto::x25519_ephemeral();
  // These are the u-coordinates 0 and 1. A clamped X25519 scalar is a multiple of 8, so both give
  // an all-zero secret whatever the private key is, and the peer alone would fix the result.
  for (const crypto::PublicKey32 low : {crypto::PublicKey32{}, crypto::PublicKey32{1}}) {
    auto r = crypto::x25519_shared(a.secret, low);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::CertInvalid);
    EXPECT_EQ(r.error().message(), "low-order X25519 point");
  }
}

TEST(CertEnvelope, RoundTripAndMalformedEnvelopes) {
  const Side side(0x11);
  auto back = cert_envelope::decode(cert_envelope::encode(side.cert));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, side.cert);

  // Builds an envelope as a 4-byte big-endian length, a body and a tail in the place of the
  // signature. The declared length and the real body size are separate arguments, so a case can
  // make them disagree; body and tail are 0xAB filler.
  auto envelope_of = [](std::uint32_t declared, std::size_t body, std::size_t tail = 64) {
    crypto::Bytes raw{static_cast<std::uint8_t>(declared >> 24), static_cast<std::uint8_t>(declared >> 16),
                      static_cast<std::uint8_t>(declared >> 8), static_cast<std::uint8_t>(declared)};
    raw.resize(4 + body + tail, 0xAB);
    return base64url_encode(raw);
  };
  // 4 + 0 + 63 is 67 bytes, one less than the smallest envelope of a 4-byte length and a 64-byte
  // signature.
  EXPECT_EQ(error_text(cert_envelope::decode(envelope_of(0, 0, 63))), "cert envelope too short");
  EXPECT_EQ(error_text(cert_envelope::decode(envelope_of(9, 10))), "cert envelope length mismatch");
  // The largest length must be a plain mismatch too. Adding the 68 fixed bytes in 32 bits would
  // wrap round to 67, so the comparison must not depend on such a sum.
  EXPECT_EQ(error_text(cert_envelope::decode(envelope_of(0xFFFFFFFF, 10))), "cert envelope length mismatch");
  EXPECT_EQ(error_text(cert_envelope::decode("AAAA=")), "cert not base64url");
  // Four characters decode to three bytes, which do not even hold the length field.
  EXPECT_EQ(cert_envelope::decode("AAAA").error().kind(), ErrorKind::CertInvalid);

  // 68 bytes with L = 0: an empty body, which the certificate check refuses.
  auto empty = cert_envelope::decode(envelope_of(0, 0));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->body.empty());
  // Decoding the envelope checks just its framing, so the empty body gets this far and fails when
  // the certificate is read.
  auto checked = identity::cert::verify_device_cert(empty->body, empty->sig, side.account_pub);
  ASSERT_FALSE(checked);
  // The decoder error's display text follows the prefix.
  EXPECT_EQ(checked.error().message(), "malformed cert body: protocol error: unexpected end of CBOR");
}

TEST(Hello, SignedHelloVerifiesAndAgreesOnTheKey) {
  const Side alice(0x21), bob(0x22);
  auto [hello, alice_eph] = alice.hello();
  auto seen_by_bob = verify_hello(fields_of(hello), alice.account_pub);
  ASSERT_TRUE(seen_by_bob) << seen_by_bob.error().display();
  // The verified result must return the key that was signed and the device named in the
  // certificate, since later steps use these values and not the raw message.
  EXPECT_EQ(seen_by_bob->eph_pub, alice_eph.public_key);
  EXPECT_EQ(seen_by_bob->body.did, alice.device.public_key);

  // Bob answers with an ack carrying the same members.
  auto [bob_hello, bob_eph] = bob.hello();
  control::SessionAck ack{bob_hello.session_id, bob_hello.device_cert, bob_hello.eph_pub, true,
                          bob_hello.tls_cert_fp, bob_hello.eph_sig, std::nullopt};
  auto seen_by_alice = verify_hello(fields_of(ack), bob.account_pub);
  ASSERT_TRUE(seen_by_alice) << seen_by_alice.error().display();

  // Each side combines its own ephemeral secret with the peer key taken from the verified message.
  // The test therefore also fails if verification returned a wrong key.
  const auto k_alice = derive_session_key(*crypto::x25519_shared(alice_eph.secret, seen_by_alice->eph_pub), kKexSid,
                                          alice_eph.public_key, seen_by_alice->eph_pub);
  const auto k_bob = derive_session_key(*crypto::x25519_shared(bob_eph.secret, seen_by_bob->eph_pub), kKexSid,
                                        bob_eph.public_key, seen_by_bob->eph_pub);
  EXPECT_EQ(k_alice, k_bob);
}

TEST(Hello, RefusalsInOrder) {
  const Side alice(0x31), mallory(0x32);
  const auto [good, eph] = alice.hello();
  // verify_session_hello takes an already decoded certificate body, so the cases below reach the
  // hello checks without going through the certificate ones.
  const auto body = *CertBody::from_cbor(alice.cert.body);
  struct Case {
    const char* name;
    std::function<void(control::SessionHello&)> change;
    const char* error;
  };
  // The first five rows break the form of one field: 30 hex digits are 15 bytes, for example, and
  // 62 are 31. The last three keep each field well formed, so they pass the form checks and must
  // fail at the signature, which covers the session id, the ephemeral key and the fingerprint.
  const std::vector<Case> cases{
      {"eph_pub 31 bytes", [](auto& h) { h.eph_pub = base64url_encode(crypto::Bytes(31, 1)); }, "bad eph_pub"},
      {"eph_pub padded", [](auto& h) { h.eph_pub += "="; }, "bad eph_pub"},
      {"session id 30 hex", [](auto& h) { h.session_id.resize(30); }, "bad session id"},
      {"tlsCertFp short", [](auto& h) { h.tls_cert_fp.resize(62); }, "bad tlsCertFp"},
      {"eph_sig 63 bytes", [](auto& h) { h.eph_sig = base64url_encode(crypto::Bytes(63, 1)); }, "bad eph_sig"},
      {"other session id", [](auto& h) { h.session_id[0] = h.session_id[0] == '0' ? '1' : '0'; },
       "eph_sig verification failed"},
      {"other fingerprint", [](auto& h) { h.tls_cert_fp[5] = h.tls_cert_fp[5] == 'a' ? 'b' : 'a'; },
       "eph_sig verification failed"},
      {"signed by another device",
       [&](auto& h) {
         // Mallory signs exactly the transcript Alice would sign, so the signing key is the one
         // thing wrong.
         const auto sig = crypto::ed25519_sign(
             mallory.device.seed, bind_transcript(kKexSid, *crypto::b64url_decode_32(h.eph_pub), alice.tls_fp));
         h.eph_sig = base64url_encode(sig);
       },
       "eph_sig verification failed"},
  };
  for (const auto& c : cases) {
    // Each row changes its own copy, so no change carries over into the next row.
    auto h = good;
    c.change(h);
    auto r = verify_session_hello(fields_of(h), body);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), ErrorKind::CertInvalid) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
  auto bad_did = body;
  bad_did.did = crypto::PublicKey32{};  // small order
  EXPECT_EQ(error_text(verify_session_hello(fields_of(good), bad_did)), "cert did not a valid point");
  // The unchanged hello passes with the same body, so the refusals above come from the changes
  // alone.
  EXPECT_EQ(error_text(verify_session_hello(fields_of(good), body)), "ok");

  // Through verify_hello: the certificate is checked first, under the named account.
  EXPECT_EQ(error_text(verify_hello(fields_of(good), mallory.account_pub)),
            "cert aid does not match expected account pubkey");
  auto no_cert = good;
  no_cert.device_cert = "";
  EXPECT_EQ(error_text(verify_hello(fields_of(no_cert), alice.account_pub)), "cert envelope too short");
}

TEST(Hello, OwnFingerprintMustBe32Bytes) {
  const Side alice(0x41);
  auto id = alice.identity();
  id.tls_cert_fp_hex = "abcd";
  auto r = sign_hello(id, kKexSid);
  // Our own bad fingerprint is reported as Protocol, while a peer's bad fields above give
  // CertInvalid. "abcd" is valid hex but two bytes long, so the length is what fails.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Protocol);
  EXPECT_EQ(r.error().message(), "same-account KEX: our tlsCertFp not 32 bytes");
}

TEST(CertLane, VerifiedUnsettledAndRefused) {
  const Side own(0x51), friend_side(0x52), rotated(0x53);
  // Both helpers give false for an error result as well as for the other alternative, so a passing
  // check proves success and the kind of success.
  auto verified = [](const Result<LaneCertCheck>& r) { return r && std::holds_alternative<VerifiedPeerCert>(*r); };
  auto unsettled = [](const Result<LaneCertCheck>& r) { return r && std::holds_alternative<UnsettledPeerCert>(*r); };

  // OwnAccount checks against the second argument, while AccountKey brings its own key and must be
  // judged by that one, as the next pairs show.
  EXPECT_TRUE(verified(verify_peer_cert_for_lane(OwnAccount{}, own.account_pub, own.cert)));
  EXPECT_EQ(error_text(verify_peer_cert_for_lane(OwnAccount{}, own.account_pub, friend_side.cert)),
            "cert aid does not match expected account pubkey");
  EXPECT_TRUE(verified(verify_peer_cert_for_lane(AccountKey{friend_side.account_pub}, own.account_pub, friend_side.cert)));
  EXPECT_EQ(error_text(verify_peer_cert_for_lane(AccountKey{own.account_pub}, own.account_pub, friend_side.cert)),
            "cert aid does not match expected account pubkey");
  // A certificate naming the right account but signed by another key.
  auto forged = friend_side.cert;
  // The body stays as it was, so the account id still matches and the check gets as far as the
  // signature.
  forged.sig = crypto::ed25519_sign(rotated.account_seed, forged.body);
  EXPECT_EQ(error_text(verify_peer_cert_for_lane(AccountKey{friend_side.account_pub}, own.account_pub, forged)),
            "cert signature verification failed");

  // AccountKeys: the first key that verifies settles it; none gives an unsettled certificate.
  AccountKeys keys{{rotated.account_pub, friend_side.account_pub}, {}};
  auto settled = verify_peer_cert_for_lane(keys, own.account_pub, friend_side.cert);
  ASSERT_TRUE(verified(settled));
  EXPECT_EQ(std::get<VerifiedPeerCert>(*settled).body().did, friend_side.device.public_key);
  // With no key to try, the result is no error: it carries the certificate and its decoded but
  // unverified body, so the caller must tell the two alternatives apart.
  auto open = verify_peer_cert_for_lane(AccountKeys{}, own.account_pub, friend_side.cert);
  ASSERT_TRUE(unsettled(open));
  EXPECT_EQ(std::get<UnsettledPeerCert>(*open).cert, friend_side.cert);
  EXPECT_EQ(std::get<UnsettledPeerCert>(*open).unverified_body.did, friend_side.device.public_key);

  // A removed device is refused, settled or not.
  const auto removed_id = to_hex(crypto::sha256(friend_side.device.public_key));
  // Without the removal, the empty list would give an unsettled certificate and the friend's key a
  // verified one. Both must now end in the same refusal.
  for (auto lane_keys : {std::vector<crypto::PublicKey32>{}, std::vector{friend_side.account_pub}}) {
    AccountKeys lane{lane_keys, {removed_id}};
    auto r = verify_peer_cert_for_lane(lane, own.account_pub, friend_side.cert);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::CertInvalid);
    EXPECT_EQ(r.error().message(), "rotation-heal: a device this account removed is never admitted");
  }
  // An unsettled body still has to decode.
  SignedCertBody junk{{0x01, 0x02}, {}};
  auto r = verify_peer_cert_for_lane(AccountKeys{}, own.account_pub, junk);
  EXPECT_FALSE(r);
}

}  // namespace
}  // namespace pn::session_kex

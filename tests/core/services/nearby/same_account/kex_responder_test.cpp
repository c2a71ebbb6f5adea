// The certificate key-exchange responder over an in-memory pipe: both ends
// reach one key over the two device public keys, a hello of another account
// gets the plain refusal, and the named-tier check.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/kex.hpp"
#include "identity/cert/device_cert.hpp"
#include "services/nearby/same_account/kex_responder.hpp"
#include "support/control_pipe.hpp"

namespace pn::nearby::same_account_kex {
namespace {

using namespace std::chrono_literals;

// Fills all 32 bytes with one value, so equal numbers give equal seeds. Two sides built with the
// same account number therefore belong to one account.
crypto::SecretKey32 seed(std::uint8_t b) {
  std::array<std::uint8_t, 32> a{};
  a.fill(b);
  return crypto::SecretKey32(a);
}

// One device with its account, made from small numbers: Side(1, 2, 'a') and Side(1, 3, 'b') share
// account 1 but are different devices, while Side(9, 3, 'b') is of another account.
struct Side {
  // The seeds must stay declared before the key pairs, because members are initialised in
  // declaration order and the pairs are derived from the seeds.
  crypto::SecretKey32 account_seed, device_seed;
  crypto::Ed25519KeyPair account, device;
  std::string fp;
  std::string envelope;
  Side(std::uint8_t a, std::uint8_t d, char fp_char)
      : account_seed(seed(a)), device_seed(seed(d)), account(crypto::ed25519_from_seed(account_seed)),
        device(crypto::ed25519_from_seed(device_seed)), fp(64, fp_char) {
    // The certificate binds the device's public key to the account and is signed with the
    // account's seed, so whoever has the account's public key can check it.
    envelope = cert_envelope::encode(
        sign_device_cert(CertBody{1, account.public_key, device.public_key, "dev", "desktop", 0}, account_seed));
  }
  LocalHelloIdentity identity() const {
    return {fp, device_seed, device.public_key, account.public_key, envelope};
  }
};

const std::array<std::uint8_t, 16> kKexResponderSid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Keeps the sender's ephemeral key pair next to the responder's result and sent lines, so a test
// can work out the key from the sender's side.
struct Exchange {
  std::optional<Result<KexResult>> result;
  std::vector<std::string> sent;
  crypto::X25519KeyPair sender_eph;
};

// Plays the sender by hand: the signed hello is passed straight to respond, and only the
// responder's replies go through the pipe.
Exchange run(const Side& receiver, const Side& sender, TrustLane lane) {
  boost::asio::io_context ctx;
  auto [a, b] = test::make_control_pipe(ctx.get_executor());
  Exchange ex;
  auto signed_hello = *session_kex::sign_hello({sender.fp, sender.device_seed}, kKexResponderSid);
  ex.sender_eph = signed_hello.eph;
  control::SessionHello hello{encoding::to_hex(kKexResponderSid), sender.envelope,
                              encoding::base64url_encode(signed_hello.eph.public_key), sender.fp,
                              encoding::base64url_encode(signed_hello.eph_sig), std::nullopt, true, std::nullopt};
  boost::asio::co_spawn(ctx, respond(b, receiver.identity(), kKexResponderSid, hello, std::move(lane)),
                        [&](std::exception_ptr e, Result<KexResult> r) {
                          if (e) std::rethrow_exception(e);
                          ex.result = std::move(r);
                        });
  // Returns early when no work is left; the five seconds only bound a responder that hangs, in
  // which case the result stays empty.
  ctx.run_for(5s);
  ex.sent = b->sent_lines();
  return ex;
}

TEST(KexResponder, BothEndsReachOneKeyOverTheDevicePublicKeys) {
  Side receiver(1, 2, 'a'), sender(1, 3, 'b');
  auto ex = run(receiver, sender, SameAccountLane{});
  ASSERT_TRUE(ex.result && *ex.result);
  ASSERT_EQ(ex.sent.size(), 1u);
  const auto ack = *ControlMessage::decode_line(ex.sent[0])->get_if<control::SessionAck>();
  // The ack is checked with the same function as a hello. The sender's account key serves because
  // both sides are built from account number 1.
  auto checked = session_kex::verify_hello(session_kex::fields_of(ack), sender.account.public_key);
  ASSERT_TRUE(checked) << checked.error().message();
  auto shared = *crypto::x25519_shared(ex.sender_eph.secret, checked->eph_pub);
  // The sender's device key goes first and the receiver's second, whichever end derives the key.
  // Swapping them would give a different key on this side.
  const auto key = session_kex::derive_session_key(shared, kKexResponderSid, sender.device.public_key, receiver.device.public_key);
  EXPECT_EQ(key, (*ex.result)->session_key);
  EXPECT_EQ((*ex.result)->peer_device_pub, sender.device.public_key);
}

TEST(KexResponder, AHelloOfAnotherAccountGetsThePlainRefusal) {
  Side receiver(1, 2, 'a'), stranger(9, 3, 'b');
  auto ex = run(receiver, stranger, SameAccountLane{});
  ASSERT_TRUE(ex.result);
  EXPECT_FALSE(*ex.result);
  ASSERT_EQ(ex.sent.size(), 1u);
  // The refusal echoes the session id in hex and leaves the certificate, keys and signature empty,
  // so the stranger learns nothing about this device from it.
  EXPECT_EQ(ex.sent[0], R"({"type":"session-ack","sessionId":"0102030405060708090a0b0c0d0e0f10","deviceCert":"",)"
                        R"("ephPub":"","accept":false,"tlsCertFp":"","ephSig":""})");
  // Under the friend lane with the stranger's account key it verifies.
  auto as_friend = run(receiver, stranger, FriendLane{"acct", "handle", stranger.account.public_key});
  EXPECT_TRUE(as_friend.result && *as_friend.result);
}

TEST(KexResponder, TheNamedTierMustBeOurs) {
  using T = control::TrustTier;
  // An empty answer means no objection, and a hello that names no tier passes. A rotation-heal
  // lane counts as same-account.
  EXPECT_FALSE(check_named_tier(std::nullopt, FriendLane{}));
  EXPECT_FALSE(check_named_tier(T::SameAccount, SameAccountLane{}));
  EXPECT_FALSE(check_named_tier(T::SameAccount, RotationHealLane{}));
  EXPECT_FALSE(check_named_tier(T::Friend, FriendLane{}));
  // The rejection carries the tier of our own lane, not the one the sender named: Paired against a
  // same-account lane comes back as SameAccount, against a friend lane as Friend.
  EXPECT_EQ(check_named_tier(T::Paired, SameAccountLane{}), (control::SessionReject{"tier-mismatch", T::SameAccount}));
  EXPECT_EQ(check_named_tier(T::Paired, FriendLane{}), (control::SessionReject{"tier-mismatch", T::Friend}));
  EXPECT_EQ(check_named_tier(T::Friend, SameAccountLane{}), (control::SessionReject{"tier-mismatch", T::SameAccount}));
}

}  // namespace
}  // namespace pn::nearby::same_account_kex

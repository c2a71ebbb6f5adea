/*
 * Checks the conversion of Ed25519 public keys to X25519 ones against known points, against
 * libsodium and through its two callers. The map itself returns a key for each point tried here;
 * refusing unsuitable input is left to the callers, and the last test pins where they differ.
 */
#include "domain/crypto/key_map.hpp"

#include <sodium.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/offer_seal.hpp"
#include "domain/crypto/sibling_beacon.hpp"

namespace pn::crypto {
namespace {

// value() throws on a malformed or wrongly sized string, so a mistyped constant fails its test.
PublicKey32 key_of(const std::string& hex) { return encoding::from_hex_array<32>(hex).value(); }

// The map is u = (1 + y) / (1 - y). For y = 4/5 that is (9/5) / (1/5) = 9. The neutral point has y
// = 1 and a zero divisor, and its expected result is 0.
TEST(KeyMap, KnownPointsMapToTheirMontgomeryU) {
  const struct {
    const char* what;
    std::string ed;
    std::string x;
  } cases[] = {
      // y = 4/5, the Ed25519 base point, is u = 9, the X25519 one.
      {"base point", "5866666666666666666666666666666666666666666666666666666666666666",
       "0900000000000000000000000000000000000000000000000000000000000000"},
      // The sign bit of x does not change u.
      {"base point, other sign", "58666666666666666666666666666666666666666666666666666666666666e6",
       "0900000000000000000000000000000000000000000000000000000000000000"},
      {"neutral point", "0100000000000000000000000000000000000000000000000000000000000000",
       "0000000000000000000000000000000000000000000000000000000000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(encoding::to_hex(ed25519_pub_to_x25519(key_of(c.ed))), c.x);
  }
}

TEST(KeyMap, AgreesWithLibsodiumOnFreshKeys) {
  // sodium_init returns 1 when the library was already initialised, so just a negative value is a
  // failure.
  ASSERT_GE(sodium_init(), 0);
  for (int i = 0; i < 64; ++i) {
    const auto pair = generate_ed25519_keypair();
    PublicKey32 want{};
    ASSERT_EQ(crypto_sign_ed25519_pk_to_curve25519(want.data(), pair.public_key.data()), 0);
    EXPECT_EQ(ed25519_pub_to_x25519(pair.public_key), want);
  }
}

// The two callers share the map and keep their own choice of points: the
// beacon's takes only valid keys, the offer seal's any point of the curve.
TEST(KeyMap, EachCallerKeepsItsOwnChoiceOfPoints) {
  const auto valid = generate_ed25519_keypair().public_key;
  const auto neutral = key_of("0100000000000000000000000000000000000000000000000000000000000000");
  std::optional<PublicKey32> not_a_point;
  // Not every y has a matching x, so the loop takes the first small y that does not decompress. It
  // starts at 2 because 0 and 1 are both points of the curve.
  for (std::uint8_t y = 2; y < 200 && !not_a_point; ++y) {
    PublicKey32 k{};
    k[0] = y;
    if (!ed25519_point_decompresses(k)) not_a_point = k;
  }
  ASSERT_TRUE(not_a_point);

  EXPECT_EQ(beacon::ed25519_pub_to_x25519(valid), ed25519_pub_to_x25519(valid));
  EXPECT_EQ(offer_seal::account_pub_to_x25519(valid).value(), ed25519_pub_to_x25519(valid));

  // The neutral point is on the curve but of small order: the beacon refuses it, while the offer
  // seal maps it to zero and leaves the refusal to the X25519 agreement.
  EXPECT_FALSE(beacon::ed25519_pub_to_x25519(neutral));
  EXPECT_EQ(offer_seal::account_pub_to_x25519(neutral).value(), PublicKey32{});

  EXPECT_FALSE(beacon::ed25519_pub_to_x25519(*not_a_point));
  const auto refused = offer_seal::account_pub_to_x25519(*not_a_point);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::CertInvalid);
}

}  // namespace
}  // namespace pn::crypto

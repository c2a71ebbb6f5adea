/*
 * Checks that a JSON value sealed for an account opens again only with the label, field name and
 * seed it was sealed with, and that input of the wrong shape is refused with an exact message. The
 * error kind tells the two failures apart: VerificationFailed when decryption itself fails,
 * CertInvalid when the input does not get that far.
 */
#include "services/account_link/sync/account_seal.hpp"

#include <gtest/gtest.h>

#include "domain/crypto/encoding.hpp"

namespace pn::account_seal {
namespace {

std::array<std::uint8_t, 32> seed_of(std::uint8_t b) {
  std::array<std::uint8_t, 32> s{};
  s.fill(b);
  return s;
}

TEST(AccountSeal, SealedValuesOpenOnlyUnderTheirLabelFieldAndSeed) {
  const auto seed = seed_of(7);
  const nlohmann::ordered_json value{{"name", "family"}, {"members", {"a", "b"}}};
  auto one = seal_value(kGroupLabel, "group.g1", value, seed);
  auto two = seal_value(kGroupLabel, "group.g1", value, seed);
  ASSERT_TRUE(one && two);
  EXPECT_TRUE(is_sealed(*one));
  EXPECT_NE(*one, *two);  // a fresh nonce each time
  auto opened = open_value(kGroupLabel, "group.g1", *one, seed);
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ(*opened, value);

  struct Case {
    const char* what;
    const SealLabel& label;
    const char* field;
    std::uint8_t seed;
  };
  // Each row changes one input of the sealing call and keeps the other two, so a refusal shows
  // that this input alone is bound to the sealed value.
  const Case refused[] = {{"another field", kGroupLabel, "group.g2", 7},
                          {"the avatar label", kAvatarLabel, "group.g1", 7},
                          {"another account seed", kGroupLabel, "group.g1", 8}};
  for (const auto& c : refused) {
    auto r = open_value(c.label, c.field, *one, seed_of(c.seed));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind(), ErrorKind::VerificationFailed) << c.what;
    EXPECT_EQ(r.error().message(), "AEAD open failed") << c.what;
  }
}

TEST(AccountSeal, MalformedSealedValuesAreRefusedBeforeDecrypting) {
  const auto seed = seed_of(1);
  const std::vector<std::uint8_t> twelve(12, 0);
  struct Case {
    nlohmann::ordered_json value;
    const SealLabel& label;
    std::string text;
  };
  // The message prefix follows the label, and so does the size check. "AAA" lacks its padding, so
  // it fails as base64, while the twelve zero bytes encode correctly and are refused only for
  // their length.
  const Case cases[] = {
      {"plain", kGroupLabel, "group sync: not a sealed value"},
      {{{"s", 5}}, kAvatarLabel, "profile seal: not a sealed value"},
      {{{"s", std::string(32769, 'A')}}, kGroupLabel, "group sync: sealed value is 32769 chars"},
      {{{"s", std::string(8193, 'A')}}, kAvatarLabel, "profile seal: sealed value is 8193 chars"},
      {{{"s", "AAA"}}, kGroupLabel, "group sync: base64: not canonical standard base64"},
      {{{"s", encoding::base64_encode(twelve)}}, kGroupLabel, "group sync: blob is 12 bytes"},
  };
  for (const auto& c : cases) {
    auto r = open_value(c.label, "group.x", c.value, seed);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind(), ErrorKind::CertInvalid) << c.text;
    EXPECT_EQ(r.error().message(), c.text);
  }
}

}  // namespace
}  // namespace pn::account_seal

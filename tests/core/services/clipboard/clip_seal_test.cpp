/*
 * Exercises the sealing layer at three points: reading a padded body behind its four-byte length
 * prefix, tying a ciphertext to the label it was sealed under, and reporting a random source that
 * fails. The expected messages are compared as text, so rewording an error breaks these tests.
 */
#include "services/clipboard/clip_seal.hpp"

#include <gtest/gtest.h>

namespace pn::clipboard {
namespace {

const std::array<std::uint8_t, 32> kKey{1, 2, 3};

TEST(ClipSealTest, UnpadRefusesShortAndOverrunningPrefixes) {
  const std::uint8_t short_prefix[] = {0, 0, 1};
  EXPECT_EQ(unpad(short_prefix).error().display(), "clipboard seal error: padded body shorter than its length prefix");
  // The prefix is big-endian: {0, 0, 0, 2} announces 2 bytes while only 'x' follows.
  const std::uint8_t overrun[] = {0, 0, 0, 2, 'x'};
  EXPECT_EQ(unpad(overrun).error().display(), "clipboard seal error: padded body length prefix overruns the body");
  const std::uint8_t exact[] = {0, 0, 0, 1, 'x', 9, 9};  // padding bytes are not looked at
  EXPECT_EQ(*unpad(exact), Bytes{'x'});
}

TEST(ClipSealTest, LabelsKeepKindsApartUnderOneKey) {
  const std::string requester(64, 'a');
  const auto pull = label_aad(kPullLabel, requester);
  const auto reply = label_aad(kPullReplyLabel, requester);
  auto sealed = seal(kKey, pull, {});
  ASSERT_TRUE(sealed);
  EXPECT_TRUE(open_body(kKey, sealed->nonce, sealed->sealed, pull));
  // Key, nonce and ciphertext are the same as above and only the label differs, so the refusal can
  // come from nothing else.
  auto wrong = open_body(kKey, sealed->nonce, sealed->sealed, reply);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().display().rfind("clipboard seal error: aead open: ", 0), 0u);
  EXPECT_EQ(PnError::from_clipboard(wrong.error()).kind(), ErrorKind::VerificationFailed);
}

TEST(ClipSealTest, RandomSourceFailureIsASealError) {
  struct Broken final : crypto::RandomSource {
    std::expected<void, std::string> fill(std::span<std::uint8_t>) override { return std::unexpected("no entropy"); }
  } broken;
  auto r = seal(kKey, {}, {}, broken);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "clipboard seal error: csprng: no entropy");
  auto id = ClipRecord::new_text("o", "t", 1, broken);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().display(), "clipboard csprng failure: no entropy");
}

}  // namespace
}  // namespace pn::clipboard

// The recovery phrase: twelve BIP-39 words for 16 bytes of entropy, read
// back however the user typed them.
#include "services/recovery/phrase.hpp"

#include <gtest/gtest.h>

#include "domain/crypto/primitives.hpp"

namespace pn::recovery {
namespace {

// Single spaces go between the words and none at the ends, so callers add the space before a
// further word themselves.
std::string abandons(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? " " : "") + std::string("abandon");
  return out;
}

TEST(RecoveryPhrase, WordsAndEntropyGoBothWays) {
  const std::array<std::uint8_t, 16> zeros{};
  // Twelve words hold 132 bits: 128 of entropy and 4 of checksum. The last word mixes 7 entropy
  // bits with the checksum, which is 3 for zero bytes, hence word 3 of the list counted from 0,
  // "about".
  EXPECT_EQ(entropy_to_phrase(zeros), abandons(11) + " about");
  // Published vector: 16 bytes of 0x7f.
  std::array<std::uint8_t, 16> sevens{};
  sevens.fill(0x7F);
  EXPECT_EQ(entropy_to_phrase(sevens), "legal winner thank year wave sausage worth useful legal winner thank yellow");
  for (int i = 0; i < 64; ++i) {
    std::array<std::uint8_t, 16> e{};
    // value() throws if the random source fails, so the loop cannot go on quietly with zero bytes.
    crypto::os_random().fill(e).value();
    auto back = phrase_to_entropy(entropy_to_phrase(e));
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_TRUE(std::equal(e.begin(), e.end(), back->span().begin()));
  }
}

TEST(RecoveryPhrase, TypedPhrasesReadOrFailWithTheirReason) {
  const std::string zero_phrase = abandons(11) + " about";
  struct Case {
    const char* name;
    std::string typed;
    std::string error;  // empty: reads to sixteen zero bytes
  };
  // The misspelt row still has 3 + 8 + 1 = 12 words, so it gets past the count and fails on the
  // word. In the last two rows all words are in the list and only the checksum is wrong. The split
  // literal before "bout" is needed because a hex escape would otherwise swallow the `b` as
  // another digit.
  const Case cases[] = {
      {"as written", zero_phrase, ""},
      {"upper case, doubled and outer spaces", "  ABANDON abandon  Abandon " + abandons(8) + "\tabout\n", ""},
      {"no-break and ideographic spaces", abandons(10) + "\xC2\xA0" + "abandon\xE3\x80\x80" + "about", ""},
      {"eleven words", abandons(10) + " about", "recovery phrase must be 12 words, got 11"},
      {"thirteen words", zero_phrase + " about", "recovery phrase must be 12 words, got 13"},
      {"empty", "   ", "recovery phrase must be 12 words, got 0"},
      {"misspelt third word", "abandon abandon abandn " + abandons(8) + " about",
       "recovery phrase word 3 is not in the BIP-39 wordlist"},
      {"non-ASCII letters are not folded", abandons(11) + " \xC3\x81" "bout",
       "recovery phrase word 12 is not in the BIP-39 wordlist"},
      {"twelve times abandon", abandons(12), "recovery phrase checksum invalid — check for a mistyped word"},
      {"last word swapped", abandons(11) + " above", "recovery phrase checksum invalid — check for a mistyped word"},
  };
  for (const auto& c : cases) {
    auto r = phrase_to_entropy(c.typed);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().display();
      EXPECT_TRUE(std::all_of(r->span().begin(), r->span().end(), [](auto b) { return b == 0; })) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace pn::recovery

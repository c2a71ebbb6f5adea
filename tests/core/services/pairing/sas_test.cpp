/*
 * Checks the word list, the mapping from indices to words, and how the mismatch counter lapses and
 * stays bounded, with times passed in as plain milliseconds.
 */
#include "services/pairing/engine/sas.hpp"

#include <fstream>

#include <gtest/gtest.h>

namespace pn::pairing {
namespace {

// The list python3-mnemonic ships (scripts/install-deps installs it).
constexpr const char* kPackageList = "/usr/lib/python3/dist-packages/mnemonic/wordlist/english.txt";

TEST(SasWords, TheBuiltInListIsThePackagesBip39EnglishList) {
  std::ifstream in(kPackageList);
  ASSERT_TRUE(in) << "python3-mnemonic is not installed";
  std::vector<std::string> expected;
  for (std::string w; std::getline(in, w);) expected.push_back(w);
  // 2048 words cover the indices 0 to 2047; the size is checked first because it bounds the loop
  // over both lists.
  ASSERT_EQ(expected.size(), 2048u);
  const auto ours = bip39_english();
  for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(ours[i], expected[i]) << i;
}

TEST(SasWords, IndicesSelectWordsInListOrder) {
  EXPECT_EQ(bip39_words({0, 0, 0, 0, 0, 0}), std::vector<std::string>(6, "abandon"));
  EXPECT_EQ(bip39_words({2047, 2047, 2047, 2047, 2047, 2047}), std::vector<std::string>(6, "zoo"));
  EXPECT_EQ(bip39_words({1, 2, 3, 4, 5, 2046})[5], "zone");
}

TEST(SasMismatchCounter, CountsLapsesAndStaysBounded) {
  SasMismatchCounter c;
  EXPECT_EQ(c.record("peer", 0), 1u);
  EXPECT_EQ(c.record("peer", 1000), 2u);
  // The lapse runs from the latest mismatch, at 1000, not from the first at 0: one millisecond
  // before kSasLockoutMs + 1000 both still count.
  EXPECT_EQ(c.count("peer", kSasLockoutMs + 999), 2u);
  EXPECT_EQ(c.count("peer", kSasLockoutMs + 1000), 0u);  // lapsed
  EXPECT_EQ(c.record("peer", kSasLockoutMs + 1000), 1u);
  c.clear("peer");
  EXPECT_EQ(c.count("peer", kSasLockoutMs + 1000), 0u);

  // Rising times make p0 the oldest entry, the one a new peer pushes out at the cap.
  for (std::size_t i = 0; i < kSasCounterCap; ++i) c.record("p" + std::to_string(i), static_cast<std::int64_t>(i));
  EXPECT_EQ(c.size(), kSasCounterCap);
  EXPECT_EQ(c.record("new", 5000), 1u);
  EXPECT_EQ(c.size(), kSasCounterCap);
  EXPECT_EQ(c.count("p0", 5000), 0u);  // the oldest made room
}

}  // namespace
}  // namespace pn::pairing

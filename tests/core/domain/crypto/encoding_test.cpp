/*
 * Pins the hex and Base64 codecs from both sides: known bytes must encode to fixed text, that text
 * must decode back, and malformed text must be refused.
 */
#include "domain/crypto/encoding.hpp"

#include <gtest/gtest.h>

namespace pn::encoding {
namespace {

using B = std::vector<std::uint8_t>;

TEST(Encoding, Hex) {
  EXPECT_EQ(to_hex(B{0x00, 0xab, 0xff, 0x10}), "00abff10");
  EXPECT_EQ(from_hex("00ABff10"), (B{0x00, 0xab, 0xff, 0x10}));
  EXPECT_EQ(from_hex(""), B{});
  // Odd lengths fail as well as bad digits, and neither a leading space nor an "0x" prefix is
  // skipped.
  for (const char* bad : {"0", "abc", "0g", "zz", " 0", "0x"}) EXPECT_FALSE(from_hex(bad)) << bad;
  EXPECT_TRUE(from_hex_array<2>("a0B1"));
  EXPECT_FALSE(from_hex_array<2>("a0b1c2"));
  EXPECT_FALSE(from_hex_array<2>("a0"));
  EXPECT_TRUE(is_lower_hex("0123456789abcdef", 16));
  EXPECT_FALSE(is_lower_hex("0123456789abcdeF", 16));
  EXPECT_FALSE(is_lower_hex("00", 4));
}

TEST(Encoding, Base64BothAlphabets) {
  struct Case {
    B bytes;
    const char* standard;
    const char* url;
  };
  // 0xfb 0xff 0xfe splits into the six-bit values 62, 63, 63, 62, the two values where the
  // alphabets differ.
  const Case cases[] = {
      {{}, "", ""},
      {{'f'}, "Zg==", "Zg"},
      {{'f', 'o'}, "Zm8=", "Zm8"},
      {{'f', 'o', 'o'}, "Zm9v", "Zm9v"},
      {{0xfb, 0xff, 0xfe}, "+//+", "-__-"},
      {{0xfb, 0xef}, "++8=", "--8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.standard);
    EXPECT_EQ(base64url_encode(c.bytes), c.url);
    EXPECT_EQ(base64_decode(c.standard), c.bytes);
    EXPECT_EQ(base64url_decode(c.url), c.bytes);
  }
  // Wrong alphabet, padding where none belongs and back, stray bits and characters.
  for (const char* bad : {"Zg", "Zh==", "Zg=", "-__-", "Zm9v!", "Zm9v\n", "Z"}) EXPECT_FALSE(base64_decode(bad)) << bad;
  // "Zh" fails because 'h' is 33 (100001): its low four bits are left over after one byte and must
  // be zero, as in "Zg".
  for (const char* bad : {"Zg==", "+//+", "Zh", "Z", "Zm9v=", "Zm 9v"}) EXPECT_FALSE(base64url_decode(bad)) << bad;
}

}  // namespace
}  // namespace pn::encoding

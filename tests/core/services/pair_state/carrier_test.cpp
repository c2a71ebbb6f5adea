/*
 * Builds small CBOR maps by hand, passes them to read_carrier as hexadecimal text, and checks what
 * comes back. Sound payloads must yield version 1 and the very bytes that were sent, while bad
 * ones must yield one exact protocol error. The byte helpers compose the longer maps, and the
 * shorter ones are written out as literals in the tables.
 */
#include "services/pair_state/carrier.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "domain/crypto/encoding.hpp"

namespace pn::pair_state {
namespace {

// Takes ints so that callers can write plain hex literals; each value is cut to its low eight
// bits, so keep them within 0 to 255.
std::vector<std::uint8_t> bytes(std::initializer_list<int> list) {
  std::vector<std::uint8_t> out;
  for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

std::vector<std::uint8_t> cat(std::vector<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Writes a CBOR text string with its length inside the head byte, so "v" becomes 61 76. This form
// holds for at most 23 characters: at 24 the head would be 0x78, which announces a separate length
// byte.
std::vector<std::uint8_t> text(std::string_view s) {
  auto out = bytes({0x60 + static_cast<int>(s.size())});
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

// A "pair-check" as a peer writes it: {"v": 1, "t": "pair-check", "nonce": 16 bytes}.
std::vector<std::uint8_t> pair_check() {
  // 0x50 is the head of a byte string of 16 bytes, so the loop must append exactly 16, here a0 to
  // af.
  auto nonce = bytes({0x50});
  for (int i = 0; i < 16; ++i) nonce.push_back(static_cast<std::uint8_t>(0xa0 + i));
  return cat({bytes({0xa3}), text("v"), bytes({0x01}), text("t"), text("pair-check"), text("nonce"), nonce});
}

TEST(PairStateCarrier, SoundCarriersKeepTheirBytes) {
  const auto check = pair_check();
  // The sum is 1 for the map head, 2 + 1 for "v" and its value, 2 + 11 for "t" and its text, and 6
  // + 17 for the nonce.
  ASSERT_EQ(check.size(), 40u);
  // Nested maps and arrays under an unknown key are skipped whole.
  const auto nested = cat({bytes({0xa2}), text("x"), bytes({0x82, 0xa1}), text("k"), bytes({0x80, 0xa0}), text("v"),
                           bytes({0x01})});
  // Each expected cbor is the decoded payload, not a fresh encoding. The longer head shows the
  // difference: 18 01 also means 1, and a reader that wrote the value anew would return the single
  // byte 01.
  const struct {
    const char* name;
    std::string payload;
    std::vector<std::uint8_t> cbor;
  } cases[] = {
      {"pair-check", encoding::to_hex(check), check},
      {"upper-case digits", "A1617601", bytes({0xa1, 0x61, 0x76, 0x01})},
      {"v in a longer head", "a161761801", bytes({0xa1, 0x61, 0x76, 0x18, 0x01})},
      {"a repeated v, the later one counts", "a2617602617601", bytes({0xa2, 0x61, 0x76, 0x02, 0x61, 0x76, 0x01})},
      {"unknown key holding nested items", encoding::to_hex(nested), nested},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_carrier(c.payload);
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(read->version, 1u);
    EXPECT_EQ(read->cbor, c.cbor);
  }
}

TEST(PairStateCarrier, MalformedCarriersFailWithTheirText) {
  std::string deep = "a1617881";  // {"x": [[[ ... 0 ... ]]]}, 21 arrays deep
  for (int i = 0; i < 20; ++i) deep += "81";
  // The innermost zero completes the item, so depth is the one thing wrong with this payload.
  deep += "00";
  // Some cases guard number handling. The version 4294967297 is 2^32 + 1 and would pass as 1 if
  // cut to 32 bits, and a byte string length of eight ff bytes would wrap if it were added to a
  // position before the bounds check.
  const struct {
    std::string payload;
    std::string error;
  } cases[] = {
      {"a16176", "unexpected end of CBOR"},
      {"", "unexpected end of CBOR"},
      {"a1617", "pair-state payload is not hexadecimal"},
      {"a1zz7601", "pair-state payload is not hexadecimal"},
      {"8101", "pair-state message must be a CBOR map"},
      {"01", "pair-state message must be a CBOR map"},
      {"a0", "pair-state message missing 'v'"},
      {"a1617466756e70616972", "pair-state message missing 'v'"},
      {"a1617602", "unsupported pair-state version 2"},
      {"a161761b0000000100000001", "unsupported pair-state version 4294967297"},
      {"a161766131", "expected CBOR unsigned integer"},
      {"a1617601ff", "trailing bytes after pair-state CBOR"},
      {"a10176", "expected CBOR text string"},
      {"a161ff01", "invalid UTF-8 in CBOR text"},
      {"bf617601ff", "indefinite/reserved CBOR head"},
      {"a1617819", "unexpected end of CBOR"},
      {"a161785b", "unexpected end of CBOR"},
      {"a161785bffffffffffffffff00", "CBOR length exceeds buffer"},
      {"a1617898ff", "unexpected end of CBOR"},
      {"a5617601", "unexpected end of CBOR"},
      {"a16178c100617601", "unsupported CBOR item (cannot skip)"},
      {"a16178f5", "unsupported CBOR item (cannot skip)"},
      {deep, "CBOR nested too deeply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto read = read_carrier(c.payload);
    ASSERT_FALSE(read);
    // Compares the whole error, so a right text under another kind fails too.
    EXPECT_EQ(read.error(), PnError::protocol(c.error));
  }
}

}  // namespace
}  // namespace pn::pair_state

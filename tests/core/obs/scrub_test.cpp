#include "obs/journal/ring/scrub.hpp"

#include <string>

#include <gtest/gtest.h>

namespace pn::obs::journal {
namespace {

const std::string kDeviceId(64, 'a');

struct ScrubCase {
  std::string in;
  std::string want;
};

TEST(ScrubText, Addresses) {
  const ScrubCase cases[] = {
      // IPv4 with and without a port
      {"peer 10.0.0.5:53317 ok", "peer <ip>:53317 ok"},
      {"peer (10.0.0.5) ok", "peer (<ip>) ok"},
      {"999.1.2.3", "<ip>"},
      {"a=192.168.1.20,b", "a=<ip>,b"},
      {"10.0.0.1/24", "<ip>/24"},
      // IPv6 and hardware addresses
      {"via fe80::1 now", "via <addr> now"},
      {"mac aa:bb:cc:dd:ee:ff seen", "mac <addr> seen"},
      {"[2001:db8::7]:80", "[<addr>]:80"},
      {"fe80::1%eth0", "<addr>%eth0"},
      // stays: a time of day, too few parts, parts longer than four, "::1"
      {"at 12:34:56 sharp", "at 12:34:56 sharp"},
      {"a:b", "a:b"},
      {"12345:1:2:3", "12345:1:2:3"},
      {"::1", "::1"},
      {"::", "::"},
      // glued to a word character: unchanged
      {"v1.2.3", "v1.2.3"},
      {"host-10.0.0.1", "host-10.0.0.1"},
      {"id_10.0.0.1", "id_10.0.0.1"},
      {"10.0.0.1x", "10.0.0.1x"},
      {"\u00e910.0.0.1", "\u00e910.0.0.1"},  // a Unicode letter is a word character
      {"\u4e2d10.0.0.1", "\u4e2d10.0.0.1"},
      // not an IPv4 address, and dotted: unchanged
      {"1.2.3.4.5", "1.2.3.4.5"},
      {"1.2.3", "1.2.3"},
      {"1.2.3.4444", "1.2.3.4444"},
      {"10.0.0.5:80x", "10.0.0.5:80x"},
      // at the edges of the text
      {"10.0.0.5", "<ip>"},
      {"10.0.0.5:1", "<ip>:1"},
  };
  for (const auto& c : cases) EXPECT_EQ(scrub_text(c.in), c.want) << c.in;
}

// Sentence punctuation and IPv4-mapped forms would otherwise leave the
// address whole ("reach 10.0.0.5: refused").
TEST(ScrubText, AddressesNextToPunctuationAreStillScrubbed) {
  const ScrubCase cases[] = {
      {"connect 10.0.0.5: refused", "connect <ip>: refused"},
      {"connect 10.0.0.5:53317: refused", "connect <ip>:53317: refused"},
      {"sent to 10.0.0.5.", "sent to <ip>."},
      {"...10.0.0.5...", "...<ip>..."},
      {"from ::ffff:192.168.1.5 in", "from <addr> in"},
      {"fe80::1: gone", "<addr> gone"},  // the plain rules already take the colon
      {"at 12:34:56.", "at 12:34:56."},
      {"1.2.3.4.5.", "1.2.3.4.5."},
      {"fe80:: prefix", "fe80:: prefix"},
  };
  for (const auto& c : cases) EXPECT_EQ(scrub_text(c.in), c.want) << c.in;
}

TEST(ScrubText, LongHexRunsAreShortened) {
  const ScrubCase cases[] = {
      {kDeviceId, "aaaaaaaa\u2026"},
      {"dev=" + std::string(16, 'F') + "!", "dev=FFFFFFFF\u2026!"},
      {std::string(15, 'b'), std::string(15, 'b')},
      // inside a word the run is still shortened
      {"x0123456789abcdef0y", "x01234567\u2026y"},
  };
  for (const auto& c : cases) EXPECT_EQ(scrub_text(c.in), c.want) << c.in;
}

TEST(ScrubText, LengthIsCappedAtSixHundredCharacters) {
  EXPECT_EQ(scrub_text(std::string(600, 'x')), std::string(600, 'x'));
  EXPECT_EQ(scrub_text(std::string(601, 'x')), std::string(600, 'x') + "\u2026");
  // counted in characters, not bytes
  std::string wide;
  for (int i = 0; i < 601; ++i) wide += "\u00e9";
  std::string want;
  for (int i = 0; i < 600; ++i) want += "\u00e9";
  EXPECT_EQ(scrub_text(wide), want + "\u2026");
  // an address and a long id in one text
  EXPECT_EQ(scrub_text("peer " + kDeviceId + " at 10.1.2.3:9"), "peer aaaaaaaa\u2026 at <ip>:9");
}

TEST(ScrubText, InvalidUtf8BecomesReplacementCharacters) {
  EXPECT_EQ(scrub_text("a\xff" "b\xc3"), "a\ufffd" "b\ufffd");
  EXPECT_EQ(scrub_text("\xc0\xaf"), "\ufffd\ufffd");  // overlong form
}

}  // namespace
}  // namespace pn::obs::journal

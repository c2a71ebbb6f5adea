/*
 * Checks the text forms a quick share travels in: the six-digit code, the JSON lines that ask for
 * and offer a link, and the pn-nearby link itself. The link tests mostly start from one filled-in
 * QuickShareQr, write it with write_qr, and then append to or cut that text before parse_qr reads
 * it, so a failure comes from the edit and not from a bad base. The last test joins the pieces:
 * verify_offer takes an offer line wrapping a written link and holds it against the typed digits.
 * The tests share helpers but no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "domain/crypto/encoding.hpp"
#include "services/quick_share/code.hpp"
#include "services/quick_share/link.hpp"

namespace pn::quick_share {
namespace {

// Each byte field has its own filler, so a reader that swapped two of them would fail the
// comparisons. The name holds a space, an apostrophe and a non-ASCII letter to make the round trip
// carry more than plain letters.
QuickShareQr sample_qr() {
  QuickShareQr qr;
  qr.ek.fill(0x11);
  qr.dk.fill(0x22);
  qr.fp.fill(0x33);
  qr.n.fill(0x44);
  qr.exp = 1'750'000'180'000;
  qr.addresses = {"192.168.1.5:53318"};
  qr.name = "Zoë's laptop";
  qr.device_type = "desktop";
  return qr;
}

// The segment is pasted in unescaped, so it may hold several parts of its own, such as "a=x&a=y".
std::string with_segment(std::string link, std::string_view segment) { return link + "&" + std::string(segment); }

TEST(QuickShareCode, CodesAreSixDigitsAndTheTokenDependsOnlyOnTheDigits) {
  std::array<std::uint8_t, 16> n{};
  std::array<std::uint8_t, 32> ek{};
  for (int i = 0; i < 64; ++i) {
    n[0] = static_cast<std::uint8_t>(i);
    const auto code = derive_numeric_code(n, ek);
    EXPECT_TRUE(is_six_digits(code)) << code;
  }
  EXPECT_EQ(rendezvous_token("012345"), rendezvous_token("012345"));
  // Both texts are the number 12345, so a token made from the parsed number instead of the digits
  // would make them equal.
  EXPECT_NE(rendezvous_token("012345"), rendezvous_token("12345"));
  EXPECT_EQ(token_text(rendezvous_token("000000")).size(), 16u);
  // The last entry begins with a fullwidth one: six characters but eight UTF-8 bytes, and still
  // not six ASCII digits.
  for (const char* bad : {"12345", "1234567", "12a456", "", "１23456"}) EXPECT_FALSE(is_six_digits(bad)) << bad;
  EXPECT_TRUE(is_six_digits("000000"));
}

TEST(QuickShareCode, QuickCodeLinesReadStrictly) {
  EXPECT_EQ(encode_quick_code(QuickCodeRequest{1, "012345"}), R"({"type":"quick-code-req","v":1,"code":"012345"})");
  EXPECT_EQ(encode_quick_code(QuickCodeOffer{1, "pn"}), R"({"type":"quick-code-offer","v":1,"payload":"pn"})");
  // A line without `v` reads as version 1, while a missing payload, an unknown type or an extra
  // field below is an error.
  auto no_v = decode_quick_code(R"({"type":"quick-code-req","code":"000001"})");
  ASSERT_TRUE(no_v);
  EXPECT_EQ(std::get<QuickCodeRequest>(*no_v).code, "000001");
  EXPECT_EQ(std::get<QuickCodeRequest>(*no_v).v, 1u);
  for (const char* bad : {R"({"type":"quick-code-req","code":"1","extra":1})", R"({"type":"quick-code-nope","code":"1"})",
                          R"({"code":"1"})", "not json", R"({"type":"quick-code-offer"})"}) {
    auto r = decode_quick_code(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), ErrorKind::Protocol);
    EXPECT_TRUE(r.error().message().starts_with("quick-code decode: ")) << r.error().message();
  }
}

TEST(QuickShareLink, WrittenLinksParseBack) {
  const auto qr = sample_qr();
  auto parsed = parse_qr(write_qr(qr));
  // The streamed text is evaluated only when the assertion fails, so error() is never called on a
  // link that parsed.
  ASSERT_TRUE(parsed) << parsed.error().display();
  EXPECT_EQ(parsed->addresses, qr.addresses);
  EXPECT_EQ(parsed->name, qr.name);
  EXPECT_EQ(parsed->device_type, qr.device_type);
  EXPECT_EQ(parsed->ek, qr.ek);
  EXPECT_EQ(parsed->dk, qr.dk);
  EXPECT_EQ(parsed->fp, qr.fp);
  EXPECT_EQ(parsed->n, qr.n);
  EXPECT_EQ(parsed->exp, qr.exp);
}

TEST(QuickShareLink, MalformedLinksFailWithTheirTexts) {
  const std::string good = write_qr(sample_qr());
  std::string padded = good;
  // Replacing zero characters inserts the "=" at the end of the value before `dk`. The expected
  // text names `ek`, so this relies on write_qr putting `ek` directly before `dk`.
  padded.replace(padded.find("&dk="), 0, "=");
  // Several rows also pin which check comes first. The prefix is 21 bytes, so 1004 more make 1025,
  // and the size is reported although the filler is no valid segment either. A missing `m` is
  // reported before the bad `ek`. "AAAA" decodes to 3 bytes, and that is reported before the
  // absent `dk`. Four added addresses and the sample's own make five.
  const struct {
    std::string link;
    std::string text;
  } cases[] = {
      {"pn-nearby://v1/quick?" + std::string(1004, 'x'), "quick-share QR: payload is over 1024 bytes (1025)"},
      {"pn-nearby://v1/pair?dk=a", "not a pn-nearby://v1/quick? URI"},
      {"https://v1/quick?m=send", "not a pn-nearby://v1/quick? URI"},
      {"pn-nearby://v2/quick?m=send", "unsupported quick-share QR version `v2` (this build speaks v1)"},
      {"pn-nearby://v1/quick?m=send&junk", "quick-share QR: malformed query segment `junk`"},
      {"pn-nearby://v1/quick?ek=x", "quick-share QR: missing `m` field"},
      {"pn-nearby://v1/quick?m=receive", "Quick Share code from a different app version — update both devices and try "
                                         "again (the code says `receive`)"},
      {"pn-nearby://v1/quick?m=send", "quick-share QR: missing `ek` field"},
      {padded, "ek: invalid base64url (padding is not allowed)"},
      {"pn-nearby://v1/quick?m=send&ek=AAAA", "ek: expected 32 bytes, got 3"},
      {with_segment(good, "a=1.1.1.1:1&a=1.1.1.2:1&a=1.1.1.3:1&a=1.1.1.4:1"), "quick-share QR: more than 4 addresses"},
      {good.substr(0, good.find("&exp=")) + "&exp=12x" + good.substr(good.find("&a=")),
       "quick-share QR: bad `exp` (invalid digit found in string)"},
  };
  for (const auto& c : cases) {
    auto r = parse_qr(c.link);
    ASSERT_FALSE(r) << c.link;
    EXPECT_EQ(r.error().kind(), ErrorKind::Protocol);
    EXPECT_EQ(r.error().message(), c.text) << c.link;
  }
}

TEST(QuickShareLink, LenientPartsOfTheReader) {
  const std::string good = write_qr(sample_qr());
  // Exactly 1024 bytes parses (padding with an unknown key).
  std::string exact = good + "&zz=";
  // The base must stay under 1024 bytes, or the unsigned subtraction would wrap to a huge count.
  exact += std::string(1024 - exact.size(), 'q');
  ASSERT_EQ(exact.size(), 1024u);
  EXPECT_TRUE(parse_qr(exact));
  // Unknown keys ignored, empty segments skipped, a later value wins, a lone % kept.
  auto r = parse_qr(with_segment(good, "&&foo=bar&nm=Ana%&ty=ph%C3%B6ne"));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->name, "Ana%");
  EXPECT_EQ(r->device_type, "phöne");
  // Four addresses are kept in order.
  auto four = parse_qr(with_segment(good, "a=10.0.0.2:1&a=%5Bfe80%3A%3A1%5D%3A2&a=bogus"));
  ASSERT_TRUE(four);
  // The sample's own address comes first. "bogus" is kept because the reader does not check the
  // form of an address; parse_socket_addr refuses it later.
  EXPECT_EQ(four->addresses, (std::vector<std::string>{"192.168.1.5:53318", "10.0.0.2:1", "[fe80::1]:2", "bogus"}));
}

TEST(QuickShareLink, OnlyLocalNetworkAddressesAreDialled) {
  const struct {
    const char* addr;
    bool lan;
  } cases[] = {{"192.168.1.5:53318", true}, {"10.1.2.3:1", true},  {"172.16.0.1:2", true}, {"172.32.0.1:2", false},
               {"169.254.3.4:5", true},     {"127.0.0.1:9", true}, {"[::1]:9", true},     {"[fe80::1]:9", true},
               {"[fd00::5]:9", true},       {"8.8.8.8:53", false}, {"[2001:db8::1]:9", false},
               {"100.64.0.1:9", false}};
  for (const auto& c : cases) {
    auto ep = parse_socket_addr(c.addr);
    ASSERT_TRUE(ep) << c.addr;
    EXPECT_EQ(is_lan_address(ep->address()), c.lan) << c.addr;
  }
  for (const char* bad : {"bogus", "1.2.3.4", "1.2.3.4:99999", "[::1]", "::1:5"}) EXPECT_FALSE(parse_socket_addr(bad)) << bad;
}

TEST(QuickShareLink, AnOfferIsCheckedAgainstTheTypedDigits) {
  const auto qr = sample_qr();
  const auto code = derive_numeric_code(qr.n, qr.ek);
  const auto offer = encode_quick_code(QuickCodeOffer{1, write_qr(qr)});
  auto ok = verify_offer(offer, code);
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->dk, qr.dk);

  std::string other = code;
  // Changes the last digit only and wraps 9 to 0, so the result is still six digits but never the
  // same code: 123459 becomes 123450.
  other[5] = other[5] == '9' ? '0' : static_cast<char>(other[5] + 1);
  auto wrong = verify_offer(offer, other);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), PnError::verification_failed("quick-share code: the device that answered is not showing those digits"));
  EXPECT_FALSE(verify_offer(offer, code + "0"));

  // The digits are right here; the line is refused for its kind alone.
  auto asked = verify_offer(encode_quick_code(QuickCodeRequest{1, code}), code);
  ASSERT_FALSE(asked);
  EXPECT_EQ(asked.error(), PnError::protocol("quick-share code: the peer asked for a code instead of answering one"));
  auto bad_link = verify_offer(encode_quick_code(QuickCodeOffer{1, "pn-nearby://v1/pair?x=1"}), code);
  ASSERT_FALSE(bad_link);
  EXPECT_EQ(bad_link.error().message(), "not a pn-nearby://v1/quick? URI");
}

}  // namespace
}  // namespace pn::quick_share

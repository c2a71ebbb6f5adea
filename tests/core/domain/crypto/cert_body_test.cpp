#include "domain/crypto/cert_body.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "domain/crypto/cbor.hpp"
#include "domain/crypto/encoding.hpp"

namespace pn {
namespace {

using crypto::Bytes;

CertBody sample(std::string name = "laptop", std::int64_t enrolled = 1'700'000'000'000) {
  CertBody b;
  b.aid.fill(0xA1);
  b.did.fill(0xD1);
  b.name = std::move(name);
  b.type = "desktop";
  b.enrolled = enrolled;
  return b;
}

// A body written entry by entry, for inputs the writer never makes.
struct Builder {
  Bytes out;
  Builder& map(std::uint64_t n) { return head(cbor::kMap, n); }
  Builder& head(std::uint8_t major, std::uint64_t arg) {
    cbor::write_head(out, major, arg);
    return *this;
  }
  Builder& text(std::string_view t) {
    cbor::write_text(out, t);
    return *this;
  }
  Builder& bytes(std::size_t n, std::uint8_t fill = 0x11) {
    cbor::write_bytes(out, Bytes(n, fill));
    return *this;
  }
  Builder& raw(std::initializer_list<std::uint8_t> b) {
    out.insert(out.end(), b);
    return *this;
  }
  Builder& v(std::uint64_t x = 1) { return text("v").head(cbor::kUnsigned, x); }
  Builder& aid(std::size_t n = 32) { return text("aid").bytes(n); }
  Builder& did() { return text("did").bytes(32, 0x22); }
  Builder& name(std::string_view s = "n") { return text("name").text(s); }
  Builder& type(std::string_view s = "t") { return text("type").text(s); }
  Builder& enrolled(std::uint8_t major = cbor::kUnsigned, std::uint64_t arg = 5) {
    return text("enrolled").head(major, arg);
  }
};

std::string error_of(const Bytes& b) {
  auto r = CertBody::from_cbor(b);
  return r ? "ok" : r.error().message();
}

TEST(CborHead, ShortestFormAtEveryBoundary) {
  struct Case {
    std::uint64_t arg;
    const char* hex;
  };
  const Case cases[] = {
      {0, "00"},
      {23, "17"},
      {24, "1818"},
      {255, "18ff"},
      {256, "190100"},
      {65535, "19ffff"},
      {65536, "1a00010000"},
      {4294967295, "1affffffff"},
      {4294967296, "1b0000000100000000"},
      {std::numeric_limits<std::uint64_t>::max(), "1bffffffffffffffff"},
  };
  for (const auto& c : cases) {
    Bytes out;
    cbor::write_head(out, cbor::kUnsigned, c.arg);
    EXPECT_EQ(encoding::to_hex(out), c.hex);
    cbor::Reader r(out);
    auto h = r.head();
    ASSERT_TRUE(h);
    EXPECT_EQ(h->argument, c.arg);
    EXPECT_TRUE(r.at_end());
  }
  Bytes map;
  cbor::write_head(map, cbor::kMap, 6);
  EXPECT_EQ(map, Bytes{0xA6});
}

TEST(CertBody, WriterLayoutByteForByte) {
  CertBody b = sample("ab", 24);
  b.aid.fill(0);
  b.did.fill(0xff);
  b.type = "";
  const std::string expected = "a6" "6176" "01"
                               "63616964" "5820" + std::string(64, '0') +
                               "63646964" "5820" + std::string(64, 'f') +
                               "646e616d65" "626162"
                               "6474797065" "60"
                               "68656e726f6c6c6564" "1818";
  EXPECT_EQ(encoding::to_hex(b.to_cbor()), expected);
  b.enrolled = -1;
  EXPECT_EQ(encoding::to_hex(b.to_cbor()).substr(expected.size() - 4), "20");
}

TEST(CertBody, RoundTripsAtTheBoundaries) {
  const std::int64_t enrolled[] = {0, -1, 23, 24, -24, -25, std::numeric_limits<std::int64_t>::max(),
                                   std::numeric_limits<std::int64_t>::min()};
  const std::size_t name_lengths[] = {0, 23, 24, 255, 256, 65536};
  for (auto e : enrolled) {
    for (auto n : name_lengths) {
      const CertBody b = sample(std::string(n, 'x'), e);
      auto back = CertBody::from_cbor(b.to_cbor());
      ASSERT_TRUE(back) << back.error().display();
      EXPECT_EQ(*back, b) << e << " " << n;
    }
  }
}

TEST(CertBody, AnyKeyOrderReadsTheSameBody) {
  Builder shuffled;
  shuffled.map(6).enrolled(cbor::kNegative, 0).type("t").name("n").did().aid().v();
  auto r = CertBody::from_cbor(shuffled.out);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->enrolled, -1);
  EXPECT_EQ(r->name, "n");
  EXPECT_NE(r->to_cbor(), shuffled.out);
}

TEST(CertBody, ReadFailures) {
  struct Case {
    const char* what;
    Bytes input;
    const char* error;
  };
  const Bytes good = sample().to_cbor();
  Bytes trailing = good;
  trailing.push_back(0x00);
  Bytes cut(good.begin(), good.begin() + 88);  // inside "name"'s value (it starts at 85)
  const Case cases[] = {
      {"empty", {}, "unexpected end of CBOR"},
      {"array", Builder().head(cbor::kArray, 6).out, "expected CBOR map"},
      {"seven entries", Builder().map(7).v().out, "CertBody CBOR must have 6 fields, got 7"},
      {"indefinite map", {0xBF}, "indefinite/reserved CBOR head"},
      {"reserved head", Builder().map(6).raw({0x7C}).out, "indefinite/reserved CBOR head"},
      {"cut head", Builder().map(6).raw({0x78}).out, "unexpected end of CBOR"},
      {"v 256", Builder().map(6).v(256).out, "integer out of u8 range"},
      {"v -1", Builder().map(6).text("v").head(cbor::kNegative, 0).out, "expected unsigned CBOR integer"},
      {"aid 31", Builder().map(6).v().aid(31).out, "expected 32-byte bstr, got 31"},
      {"aid as text", Builder().map(6).text("aid").text("x").out, "expected CBOR byte string"},
      {"aid past end", Builder().map(6).text("aid").head(cbor::kBytes, 32).raw({1, 2}).out,
       "CBOR length exceeds buffer"},
      {"huge length", Builder().map(6).text("name").head(cbor::kText, std::numeric_limits<std::uint64_t>::max()).out,
       "CBOR length exceeds buffer"},
      {"integer key", Builder().map(6).raw({0x01}).out, "expected CBOR text string"},
      {"bad utf-8 key", Builder().map(6).head(cbor::kText, 1).raw({0xff}).out, "invalid UTF-8 in CBOR text"},
      {"bad utf-8 name", Builder().map(6).text("name").head(cbor::kText, 2).raw({0xc3, 0x28}).out,
       "invalid UTF-8 in CBOR text"},
      {"unknown key", Builder().map(6).text("na\"me\n").out, "unexpected CertBody key \"na\\\"me\\n\""},
      {"enrolled 2^63", Builder().map(6).enrolled(cbor::kUnsigned, 1ull << 63).out, "integer out of i64 range"},
      {"enrolled -2^63-1", Builder().map(6).enrolled(cbor::kNegative, 1ull << 63).out,
       "negative integer out of i64 range"},
      {"enrolled as text", Builder().map(6).text("enrolled").text("5").out, "expected CBOR integer"},
      {"name twice, no type", Builder().map(6).v().aid().did().name().name("m").enrolled().out, "missing 'type'"},
      {"v twice", Builder().map(6).v().v().aid().did().name().type().out, "missing 'enrolled'"},
      {"aid twice", Builder().map(6).v().aid().aid().name().type().enrolled().out, "missing 'did'"},
      {"trailing byte", trailing, "trailing bytes after CertBody CBOR"},
      {"cut in name", cut, "CBOR length exceeds buffer"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.input), c.error) << c.what;
  auto e = CertBody::from_cbor(trailing);
  EXPECT_EQ(e.error().display(), "protocol error: trailing bytes after CertBody CBOR");
}

TEST(CertBody, RepeatedKeyKeepsTheLaterValue) {
  Builder b;
  b.map(6).v().aid().did().name("first").type().name("second");
  // Six entries used up before "enrolled": reported as missing.
  EXPECT_EQ(error_of(b.out), "missing 'enrolled'");
  Builder ok;
  ok.map(6).v(3).aid().did().name("a").type().enrolled();
  auto r = CertBody::from_cbor(ok.out);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->v, 3);
}

}  // namespace
}  // namespace pn

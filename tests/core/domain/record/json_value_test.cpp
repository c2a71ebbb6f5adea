#include "domain/record/json_value.hpp"

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

namespace pn::record {
namespace {

TEST(StrictJson, KeepsRepeatedMembersInOrderWithPositions) {
  auto v = parse(" {\"a\": 1,\n \"a\" : [true, {}], \"b\":\"\\u00e9\\n\"} ");
  ASSERT_TRUE(v);
  ASSERT_EQ(v->kind, Kind::Object);
  ASSERT_EQ(v->members.size(), 3u);
  EXPECT_EQ(v->count("a"), 2u);
  EXPECT_EQ(v->find("a")->unsigned_value, 1u);
  EXPECT_EQ(v->members[1].value.items.size(), 2u);
  EXPECT_EQ(v->members[2].value.text, "\xC3\xA9\n");
  EXPECT_EQ(v->at, 2u);  // the opening brace
  const Position key = position_of(" {\"a\": 1,\n \"a\" : [true, {}], \"b\":\"\\u00e9\\n\"} ", v->members[1].key_at);
  EXPECT_EQ(key.line, 2u);
  EXPECT_EQ(key.column, 4u);
}

TEST(StrictJson, IntegersKeepTheirFullRange) {
  auto v = parse("[18446744073709551615, -9223372036854775808, 18446744073709551616, -0, 0.5]");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->items[0].kind, Kind::Unsigned);
  EXPECT_EQ(v->items[0].unsigned_value, 18446744073709551615u);
  EXPECT_EQ(v->items[1].kind, Kind::Signed);
  EXPECT_EQ(v->items[1].signed_value, INT64_MIN);
  EXPECT_EQ(v->items[2].kind, Kind::Float);
  EXPECT_EQ(v->items[2].text, "18446744073709551616");
  EXPECT_EQ(v->items[3].kind, Kind::Unsigned);
  EXPECT_EQ(v->items[4].kind, Kind::Float);
}

TEST(StrictJson, RefusesWhatIsNotOneJsonValue) {
  const char* bad[] = {
      "", "   ", "{", "[1,]", "{\"a\":1,}", "{\"a\" 1}", "{1:2}", "01", "1 2", "{} x", "nul", "\"\x01\"",
      "\"\xff\"", "\"\\ud800\"", "'a'", "NaN", "[1e]", "{\"a\":1}}",
  };
  for (const char* text : bad) {
    auto v = parse(text);
    EXPECT_FALSE(v) << text;
    if (!v) {
      EXPECT_NE(v.error().display().find(" at line "), std::string::npos) << v.error().display();
    }
  }
}

TEST(StrictJson, ErrorPositionsCountLinesAndBytes) {
  auto v = parse("{\n  \"a\": tru }");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().line, 2u);
  EXPECT_EQ(v.error().column, 11u);
  auto empty = parse("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().line, 1u);
  EXPECT_EQ(empty.error().column, 0u);
}

TEST(StrictJson, NestingIsBounded) {
  EXPECT_TRUE(parse(std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']')));
  auto deep = parse(std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']'));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
  // Far past the bound: refused without exhausting the stack.
  EXPECT_FALSE(parse(std::string(200000, '[')));
}

TEST(StrictJson, AgreesWithTheDomReaderOnValidInput) {
  const char* inputs[] = {
      R"({"a":[1,-2,3.25,"x",null,true,false,{"b":{}}],"c":"\u0041\ud83d\ude00"})",
      R"([[],[[]],{"":""}])",
      "\t\r\n 17 \n",
  };
  for (const char* text : inputs) {
    auto v = parse(text);
    ASSERT_TRUE(v) << text;
    EXPECT_EQ(to_json(*v), nlohmann::ordered_json::parse(text)) << text;
  }
}

TEST(StrictJson, ARepeatedMemberKeepsItsLaterValueInThePlaceOfTheFirst) {
  // Small objects and those of many members take different roads.
  for (const std::size_t filler : {0u, 40u}) {
    std::string text = R"({"b":1,"a":2)";
    for (std::size_t i = 0; i < filler; ++i) text += fmt::format(R"(,"f{}":{})", i, i);
    text += R"(,"b":{"x":3},"c":4,"a":5,"b":[6]})";
    auto v = parse(text);
    ASSERT_TRUE(v);
    const auto j = to_json(*v);
    ASSERT_EQ(j.size(), 3 + filler);
    auto it = j.begin();
    EXPECT_EQ(it.key(), "b");
    EXPECT_EQ(*it, nlohmann::ordered_json::parse("[6]"));
    ++it;
    EXPECT_EQ(it.key(), "a");
    EXPECT_EQ(*it, 5);
    ++it;
    for (std::size_t i = 0; i < filler; ++i, ++it) EXPECT_EQ(it.key(), fmt::format("f{}", i));
    EXPECT_EQ(it.key(), "c");
    // The library's own reader agrees.
    EXPECT_EQ(j, nlohmann::ordered_json::parse(text)) << filler;
  }
}

}  // namespace
}  // namespace pn::record

#include "domain/record/record.hpp"

#include <gtest/gtest.h>

#include <map>

namespace pn::record {
namespace {

enum class Phase : std::uint8_t { PendingServer, Settled };

struct Inner {
  std::string name;
  std::uint32_t count = 0;
};

struct Sample {
  std::string id;
  std::optional<std::string> target;
  std::uint32_t small = 0;
  std::int64_t signed_value = 0;
  bool flag = true;
  std::optional<std::uint32_t> maybe;
  std::array<std::uint8_t, 4> bytes{};
  std::vector<Inner> inners;
  Phase phase = Phase::PendingServer;
};

struct Strict {
  std::string a;
  std::optional<std::string> b;
};

struct Flags {
  bool set = false;
  std::vector<std::string> names;
};

}  // namespace

template <>
struct Describe<Phase> {
  static constexpr auto enumeration =
      make_enum<Phase>("Phase", {{"PendingServer", Phase::PendingServer}, {"Settled", Phase::Settled}});
};
template <>
struct Describe<Inner> {
  static constexpr auto record =
      make_record<Inner>("Inner", required("name", &Inner::name), defaulted("count", &Inner::count));
};
template <>
struct Describe<Sample> {
  static constexpr auto record = make_record<Sample>(
      "Sample", required("id", &Sample::id), optional("target", &Sample::target), defaulted("small", &Sample::small),
      defaulted("signed_value", &Sample::signed_value), defaulted("flag", &Sample::flag),
      defaulted("maybe", &Sample::maybe), defaulted("bytes", &Sample::bytes), defaulted("inners", &Sample::inners),
      defaulted("phase", &Sample::phase));
};
template <>
struct Describe<Strict> {
  static constexpr auto record =
      make_record<Strict>("Strict", required("a", &Strict::a), optional_omitted("b", &Strict::b)).refusing_unknown();
};

template <>
struct Describe<Flags> {
  static constexpr auto record = make_record<Flags>("Flags", defaulted_omitted("set", &Flags::set),
                                                    defaulted_omitted("names", &Flags::names));
};

namespace {

std::string read_error(std::string_view text) {
  auto r = read<Sample>(text);
  return r ? "ok" : r.error().display();
}

TEST(RecordCodec, WritesEveryFieldInTableOrderCompactly) {
  Sample s;
  s.id = "a\"b\\c\n\x01\x7f/é";
  s.small = 7;
  s.signed_value = -9;
  s.bytes = {0, 1, 254, 255};
  s.inners = {{"x", 2}};
  s.phase = Phase::Settled;
  EXPECT_EQ(write(s),
            "{\"id\":\"a\\\"b\\\\c\\n\\u0001\x7f/é\",\"target\":null,\"small\":7,\"signed_value\":-9,\"flag\":true,"
            "\"maybe\":null,\"bytes\":[0,1,254,255],\"inners\":[{\"name\":\"x\",\"count\":2}],\"phase\":\"Settled\"}");
  // What was written reads back to the same record.
  auto back = read<Sample>(write(s));
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(back->id, s.id);
  EXPECT_EQ(back->bytes, s.bytes);
  EXPECT_EQ(back->inners[0].count, 2u);
  EXPECT_EQ(back->phase, Phase::Settled);
}

TEST(RecordCodec, IllFormedUtf8IsWrittenAsReplacementCharacters) {
  Strict s{"ok\xff\xc3", std::nullopt};
  EXPECT_EQ(write(s), "{\"a\":\"ok\xEF\xBF\xBD\xEF\xBF\xBD\"}");
}

TEST(RecordCodec, PresenceRules) {
  // Missing optional and defaulted fields; defaults come from the record.
  auto r = read<Sample>(R"({"id":"x"})");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->target);
  EXPECT_TRUE(r->flag);
  EXPECT_FALSE(r->maybe);
  // Null for an optional means nothing, also for a defaulted optional.
  r = read<Sample>(R"({"id":"x","target":null,"maybe":null})");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->target);
  EXPECT_FALSE(r->maybe);
  r = read<Sample>(R"({"id":"x","target":"dev","maybe":5})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->target, "dev");
  EXPECT_EQ(r->maybe, 5u);
}

TEST(RecordCodec, DefaultedOmittedFieldsAreWrittenOnlyWhenSet) {
  EXPECT_EQ(write(Flags{}), "{}");
  EXPECT_EQ(write(Flags{true, {"a"}}), R"({"set":true,"names":["a"]})");
  auto r = read<Flags>("{}");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->set);
  EXPECT_TRUE(r->names.empty());
  // Present, they must have their type: null is no default.
  EXPECT_FALSE(read<Flags>(R"({"set":null})"));
  EXPECT_FALSE(read<Flags>(R"({"names":null})"));
}

TEST(RecordCodec, ReadFailuresCarryTheirTextAndPosition) {
  struct Case {
    const char* input;
    const char* error;
  };
  const Case cases[] = {
      {R"({})", "missing field `id` at line 1 column 2"},
      {"{\n  \"small\": 1\n}", "missing field `id` at line 3 column 1"},
      {R"({"id":"x","id":"y"})", "duplicate field `id` at line 1 column 14"},
      // A repeat is refused before its value is looked at.
      {R"({"id":"x","flag":true,"flag":5})", "duplicate field `flag` at line 1 column 28"},
      {R"({"id":5})", "invalid type: integer `5`, expected a string at line 1 column 7"},
      {R"({"id":"x","flag":null})", "invalid type: null, expected a boolean at line 1 column 21"},
      {R"({"id":"x","small":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
      {R"({"id":"x","small":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 20"},
      {R"({"id":"x","small":1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 21"},
      {R"({"id":"x","small":1e2})", "invalid type: floating point `1e2`, expected u32 at line 1 column 21"},
      {R"({"id":"x","signed_value":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 44"},
      {R"({"id":"x","signed_value":-9223372036854775809})",
       "invalid value: integer `-9223372036854775809`, expected i64 at line 1 column 45"},
      {R"({"id":"x","small":"7"})", "invalid type: string \"7\", expected u32 at line 1 column 21"},
      {R"({"id":"x","bytes":[1,2,3]})", "invalid length 3, expected an array of length 4 at line 1 column 25"},
      {R"({"id":"x","bytes":[1,2,3,4,5]})", "invalid length 5, expected an array of length 4 at line 1 column 29"},
      {R"({"id":"x","bytes":[1,2,256,4]})", "invalid value: integer `256`, expected u8 at line 1 column 26"},
      {R"({"id":"x","bytes":"AQID"})", "invalid type: string \"AQID\", expected an array of length 4 at line 1 column 24"},
      {R"({"id":"x","inners":{}})", "invalid type: map, expected a sequence at line 1 column 20"},
      {R"({"id":"x","inners":[{"count":1}]})", "missing field `name` at line 1 column 31"},
      {R"({"id":"x","phase":"settled"})",
       "unknown variant `settled`, expected `PendingServer` or `Settled` at line 1 column 27"},
      {R"({"id":"x","phase":{"Settled":1}})", "invalid type: integer `1`, expected unit variant at line 1 column 30"},
      {R"({"id":"x","phase":1})", "invalid type: integer `1`, expected enum Phase at line 1 column 19"},
      {R"("x")", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
      {R"(["x",null,1,2,true,null,[1,2,3,4],[],"Settled","extra"])",
       "invalid length 10, expected struct Sample with 9 elements at line 1 column 55"},
      {R"([])", "invalid length 0, expected struct Sample with 9 elements at line 1 column 2"},
      // The optional field must be there in the array form.
      {R"(["x"])", "invalid length 1, expected struct Sample with 9 elements at line 1 column 5"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.input), c.error) << c.input;
}

TEST(RecordCodec, UnknownKeysAreSkippedWithTheirWholeValue) {
  auto r = read<Sample>(R"({"extra":{"id":[1,{"id":2}]},"id":"x","ID":7,"Flag":"no"})");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->id, "x");
  EXPECT_TRUE(r->flag);
}

TEST(RecordCodec, RefusingRecordsNameTheirFields) {
  auto r = read<Strict>(R"({"a":"x","c":1})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "unknown field `c`, expected `a` or `b` at line 1 column 12");
  auto ok = read<Strict>(R"({"b":null,"a":"x"})");
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->b);
}

TEST(RecordCodec, ArrayFormTakesValuesInFieldOrderAndDefaultsFromTheEnd) {
  auto r = read<Sample>(R"(["x",null])");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->id, "x");
  EXPECT_TRUE(r->flag);
  r = read<Sample>(R"(["x","t",3,-4,false,9,[1,2,3,4],[["n",1]],"Settled"])");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->target, "t");
  EXPECT_EQ(r->signed_value, -4);
  EXPECT_FALSE(r->flag);
  EXPECT_EQ(r->inners.at(0).name, "n");
  EXPECT_EQ(r->phase, Phase::Settled);
}

TEST(RecordCodec, EnumerationForms) {
  auto r = read<Sample>(R"({"id":"x","phase":{"Settled":null}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->phase, Phase::Settled);
  EXPECT_FALSE(read<Sample>(R"({"id":"x","phase":{"Settled":null,"PendingServer":null}})"));
  EXPECT_FALSE(read<Sample>(R"({"id":"x","phase":{"settled":null}})"));
}

TEST(RecordCodec, CollectionsKeyedByIdKeepTheLaterRecord) {
  using Map = std::map<std::string, Inner>;
  auto r = read<Map>(R"({"a":{"name":"one"},"b":{"name":"two"},"a":{"name":"three"}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 2u);
  EXPECT_EQ(r->at("a").name, "three");
  EXPECT_EQ(write(*r), R"({"a":{"name":"three","count":0},"b":{"name":"two","count":0}})");
}

TEST(RecordCodec, PairsAndAnyValues) {
  using P = std::pair<Inner, std::string>;
  auto p = read<std::vector<P>>(R"([[{"name":"f"},"/tmp/f"]])");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->at(0).second, "/tmp/f");
  auto bad = read<std::vector<P>>(R"([[{"name":"f"}]])");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid length 1, expected a tuple of size 2");

  auto any = read<nlohmann::ordered_json>(R"({"z":1,"a":[true,null,1.5,"s"]})");
  ASSERT_TRUE(any);
  EXPECT_EQ(write(*any), R"({"z":1,"a":[true,null,1.5,"s"]})");
}

TEST(RecordCodec, ReadOrWrapsTheDisplayText) {
  auto r = read_or<Sample>("{}", ErrorKind::Protocol, "decode: ");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "protocol error: decode: missing field `id` at line 1 column 2");
}

}  // namespace
}  // namespace pn::record

/*
 * Pins the exact text the LocalSend upload code writes and accepts: the JSON body of a prepare
 * request, the two shapes of its reply, and query-string escaping. Each test calls one free
 * function on fixed input and shares no state with the others.
 */
#include "transports/lan/localsend/upload_bodies.hpp"

#include <gtest/gtest.h>

namespace pn::transports::lan {
namespace {

TEST(PrepareUploadBody, MembersInOrderWithLowercaseHexAndUnpaddedKey) {
  auto rep = [](std::string_view two, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += two;
    return s;
  };
  FileMeta f;
  f.file_name = "a \"b\".txt";
  f.size = 5;
  f.sha256.fill(0xAB);
  f.block_hashes = {Hash32{}, Hash32{}};
  f.block_hashes[1].fill(0x01);
  f.merkle_root.fill(0xCD);
  f.block_size = 4;
  f.file_id.fill(0x0F);
  // Copied only after every other field is set, so the two entries differ in kind alone; f keeps
  // its default kind, which the body must leave out.
  FileMeta text = f;
  text.kind = "text";
  std::array<std::uint8_t, 32> pub{};
  pub.fill(0xFF);
  Id16 sid{};
  sid.fill(0xEE);
  // The closing brace is left off so that the second entry can append its kind member before
  // closing.
  const std::string file = R"({"file_id":")" + rep("0f", 16) + R"(","file_name":"a \"b\".txt","size":5,"sha256":")" +
                           rep("ab", 32) + R"(","merkle_root":")" + rep("cd", 32) + R"(","block_hashes":[")" +
                           rep("00", 32) + R"(",")" + rep("01", 32) + R"("],"block_size":4)";
  // 32 bytes of 0xFF are 256 one bits: 42 full sextets of 63 give '_', and the last four bits,
  // padded to 111100 = 60, give '8', with no '=' after it.
  const std::string expected = R"({"session_id":")" + rep("ee", 16) + R"(","session_pub_key":")" +
                               std::string(42, '_') + R"(8","files":[)" + file + "}," + file + R"(,"kind":"text"}]})";
  EXPECT_EQ(prepare_upload_body(sid, pub, {f, text}), expected);
}

TEST(PrepareUploadResp, ObjectOrArrayForms) {
  const std::string sid(32, 'a');
  struct Case {
    std::string text;
    std::optional<PrepareUploadResp> want;
    std::string error;
  };
  // The array form is positional: session id, tokens, stream flag. In the object form order is
  // free, unknown members are ignored and a missing flag reads as false.
  const std::vector<Case> cases = {
      {R"( {"session_id":")" + sid + R"(","tokens":{"f":"t"},"upload_stream":true,"extra":[1]} )",
       PrepareUploadResp{sid, {{"f", "t"}}, true}, ""},
      {R"({"tokens":{},"session_id":")" + sid + R"("})", PrepareUploadResp{sid, {}, false}, ""},
      {"[\"" + sid + "\",{\"f\":\"t\"},false]", PrepareUploadResp{sid, {{"f", "t"}}, false}, ""},
      {R"({"session_id":")" + sid + R"(","tokens":{}} x)", std::nullopt, "expected end of input"},
      {R"({"session_id":")" + sid + R"(","session_id":")" + sid + R"(","tokens":{}})", std::nullopt,
       "duplicate field `session_id`"},
      {R"({"session_id":")" + sid + R"(","tokens":{"f":1}})", std::nullopt, "invalid type for token"},
      {R"({"session_id":7,"tokens":{}})", std::nullopt, "invalid type for field `session_id`"},
      {"[\"" + sid + "\"]", std::nullopt, "invalid length 1"},
  };
  for (const auto& c : cases) {
    auto got = read_prepare_resp(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got) << c.text;
      // Matched as a substring, so text around the expected words may change.
      EXPECT_NE(got.error().message().find(c.error), std::string::npos) << got.error().message();
    }
  }
}

TEST(QueryEscape, KeepsOnlyUnreservedBytes) {
  EXPECT_EQ(query_escape("0f1e2d3c"), "0f1e2d3c");
  EXPECT_EQ(query_escape("a&b=c d+%"), "a%26b%3Dc%20d%2B%25");
  EXPECT_EQ(query_escape("-._~"), "-._~");
  // Escaping works per byte, so one two-byte UTF-8 character yields two uppercase escapes.
  EXPECT_EQ(query_escape("\xc3\xa9"), "%C3%A9");
}

}  // namespace
}  // namespace pn::transports::lan

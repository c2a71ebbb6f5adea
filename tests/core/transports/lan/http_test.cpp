#include "transports/lan/http.hpp"

#include <gtest/gtest.h>

namespace pn::transports::lan::http {
namespace {

TEST(LanHttpHead, ContentLengthForms) {
  struct Case {
    std::string value;
    std::uint64_t want;
  };
  const Case cases[] = {
      {"12", 12},  {"+12", 12},  {"-5", 0},  {"", 0},   {"+", 0}, {"1x", 0}, {" 7 ", 7},
      {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", 0}, {"0012", 12},
  };
  for (const auto& c : cases) {
    auto r = parse_request_head("POST /x HTTP/1.1\r\nContent-Length: " + c.value);
    ASSERT_TRUE(r) << c.value;
    EXPECT_EQ(r->content_length, c.want) << c.value;
  }
  // A missing header means 0; a later one replaces an earlier one.
  EXPECT_EQ(parse_request_head("POST /x HTTP/1.1\r\nHost: a")->content_length, 0u);
  EXPECT_EQ(parse_request_head("POST /x\r\ncontent-length: 4\r\nCONTENT-LENGTH: 9")->content_length, 9u);
}

TEST(LanHttpHead, RequestLineAndHeaders) {
  auto r = parse_request_head("GET   /a/b?x=1   HTTP/1.0 extra\r\nno colon here\r\n  Connection :  CloSe \r\nX: y");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->method, "GET");
  EXPECT_EQ(r->path, "/a/b");
  EXPECT_EQ(r->query.at("x"), "1");
  EXPECT_FALSE(r->keep_alive);
  // No version at all still serves; keep-alive stays on for other values.
  auto bare = parse_request_head("POST /p\r\nConnection: keep-alive, Upgrade");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->keep_alive);
  // One "close" among several connection headers is enough.
  EXPECT_FALSE(parse_request_head("POST /p\r\nConnection: x\r\nconnection: close\r\nConnection: y")->keep_alive);

  struct Bad {
    std::string head;
    std::string message;
  };
  const Bad bad[] = {{"", "no method"}, {"   ", "no method"}, {"POST", "no target"}, {"POST \xff\xfe", "utf8"}};
  for (const auto& b : bad) {
    auto e = parse_request_head(b.head);
    ASSERT_FALSE(e) << b.head;
    EXPECT_EQ(e.error().message(), b.message);
  }
}

TEST(LanHttpHead, QueryDecoding) {
  auto q = parse_query("a=1&&b&a=2&c=%41%4a%zz%&d=x+y&e=%2&f=%e2%82%ac&g=%ff");
  EXPECT_EQ(q.at("a"), "2");  // the later value wins
  EXPECT_EQ(q.at("b"), "");   // no "=": an empty value
  EXPECT_EQ(q.at("c"), "AJ%zz%");
  EXPECT_EQ(q.at("d"), "x+y");  // "+" is not a space
  EXPECT_EQ(q.at("e"), "%2");
  EXPECT_EQ(q.at("f"), "\xe2\x82\xac");
  EXPECT_EQ(q.at("g"), "\xef\xbf\xbd");  // invalid UTF-8 becomes U+FFFD
  EXPECT_EQ(q.size(), 7u);
  // Keys are taken verbatim.
  EXPECT_EQ(parse_query("session%49d=1").count("session%49d"), 1u);
}

TEST(LanHttpHead, StreamRouteIsExactlyThePath) {
  EXPECT_TRUE(is_stream_route("POST", "/api/localsend/v2/upload-stream"));
  EXPECT_FALSE(is_stream_route("GET", "/api/localsend/v2/upload-stream"));
  EXPECT_FALSE(is_stream_route("POST", "/api/localsend/v2/upload-stream/"));
  EXPECT_FALSE(is_stream_route("POST", "/api/localsend/v2/upload"));
  EXPECT_FALSE(is_stream_route("POST", "/api/localsend/v3/upload-stream"));
}

TEST(LanHttpHead, ResponseHeadBytes) {
  EXPECT_EQ(response_head(404, 21),
            "HTTP/1.1 404 Not Found\r\nContent-Length: 21\r\nContent-Type: application/json\r\nConnection: "
            "keep-alive\r\n\r\n");
  EXPECT_EQ(reason_phrase(409), "Conflict");
  EXPECT_EQ(reason_phrase(503), "Service Unavailable");
  EXPECT_EQ(reason_phrase(418), "Status");
}

}  // namespace
}  // namespace pn::transports::lan::http

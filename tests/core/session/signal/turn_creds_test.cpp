#include "session/signal/turn_creds.hpp"

#include <gtest/gtest.h>

namespace pn::turn_creds {
namespace {

TEST(TurnCredentials, TheAnswerIsReadStrictly) {
  const std::string base = R"("username":"1700000000:dev","password":"pw","ttl_secs":600,"uris":["turn:127.0.0.1:3478"])";
  struct Case {
    std::string body;
    bool ok;
    std::string mode;
  };
  const std::vector<Case> cases{
      {"{" + base + "}", true, ""},
      {"{" + base + R"(,"mode":"secret"})", true, "secret"},
      {"{" + base + R"(,"mode":"lt-cred"})", true, "lt-cred"},
      {"{" + base + R"(,"mode":"other"})", true, ""},
      {"{" + base + R"(,"mode":7})", true, ""},
      {"{" + base + R"(,"mode":null})", true, ""},
      {"{" + base + R"(,"extra":1})", false, ""},
      {"{" + base + R"(,"username":"again"})", false, ""},
      {R"({"username":"u","password":"p","ttl_secs":600})", false, ""},
      {R"({"username":"u","password":"p","ttl_secs":"600","uris":[]})", false, ""},
      {"[]", false, ""},
  };
  for (const auto& c : cases) {
    auto r = parse(c.body);
    EXPECT_EQ(r.has_value(), c.ok) << c.body;
    if (r) {
      EXPECT_EQ(r->mode_text(), c.mode) << c.body;
      EXPECT_EQ(std::string(r->password.begin(), r->password.end()), "pw");
      EXPECT_EQ(r->uris, std::vector<std::string>{"turn:127.0.0.1:3478"});
    }
  }
}

TEST(TurnCredentials, RefreshedOnce90PercentOfTheLifetimePassed) {
  auto held = [](std::int64_t ttl, const char* mode) {
    TurnCredential c;
    c.ttl_secs = ttl;
    if (mode) c.mode = mode;
    return std::optional<Cached>(Cached{std::move(c), 1000});
  };
  struct Case {
    std::int64_t ttl;
    const char* mode;
    std::int64_t now;
    bool due;
  };
  const Case cases[] = {{600, nullptr, 1000, false}, {600, nullptr, 1539, false}, {600, nullptr, 1540, true},
                        {600, "secret", 1539, false}, {600, "lt-cred", 1000, true}, {0, nullptr, 1000, true},
                        {-5, nullptr, 1000, true},     {1, nullptr, 1000, true},     {10, nullptr, 1008, false},
                        {10, nullptr, 1009, true}};
  for (const auto& c : cases) EXPECT_EQ(due(held(c.ttl, c.mode), c.now), c.due) << c.ttl << " " << c.now;
  EXPECT_TRUE(due(std::nullopt, 0));
  // Readers: valid below fetched_at + max(ttl, 0).
  EXPECT_TRUE(held(600, nullptr)->valid_at(1599));
  EXPECT_FALSE(held(600, nullptr)->valid_at(1600));
  EXPECT_FALSE(held(0, nullptr)->valid_at(1000));
  EXPECT_FALSE(held(-5, nullptr)->valid_at(1000));
}

}  // namespace
}  // namespace pn::turn_creds

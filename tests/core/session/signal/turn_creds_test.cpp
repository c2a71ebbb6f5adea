/*
 * Checks how a relay credential is read, aged and kept. parse() turns the server's JSON into a
 * credential, and Cached pairs it with the second it was fetched. From that pair due() tells the
 * refreshing task whether to fetch again, while valid_at() tells a reader whether it may still be
 * used; the two answers are independent. The last test runs the whole path, with a local
 * responder, a manual clock and a cache shared between the task and its readers.
 */
#include "session/signal/turn_creds.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "platform/async_runtime/safe_runtime.hpp"
#include "support/raw_responder.hpp"
#include "wires/server_api/pool.hpp"

namespace pn::turn_creds {
namespace {

TEST(TurnCredentials, TheAnswerIsReadStrictly) {
  // The four required fields without their braces, so that a case can append one more field and
  // close the object itself.
  const std::string base = R"("username":"1700000000:dev","password":"pw","ttl_secs":600,"uris":["turn:127.0.0.1:3478"])";
  struct Case {
    std::string body;
    bool ok;
    std::string mode;
  };
  // An unknown mode, or one that is not a string, is tolerated and reads as empty text. An unknown
  // field, a repeated one, a missing uris, a quoted ttl_secs or a body that is not an object
  // refuses the whole answer.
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
      // Each accepted case is built on base, so the password and uris expected here are the same
      // for all of them.
      EXPECT_EQ(std::string(r->password.begin(), r->password.end()), "pw");
      EXPECT_EQ(r->uris, std::vector<std::string>{"turn:127.0.0.1:3478"});
    }
  }
}

TEST(TurnCredentials, RefreshedOnce90PercentOfTheLifetimePassed) {
  // Holds a credential fetched at second 1000. A null mode leaves the field unset rather than
  // empty.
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
  // For a ttl of 600, 90 percent is 540 seconds, so 1539 is early and 1540 is due. A ttl of 1
  // rounds down to zero and is due at once, as are zero and negative ones. The "lt-cred" mode is
  // due even at age zero, whatever its lifetime.
  const Case cases[] = {{600, nullptr, 1000, false}, {600, nullptr, 1539, false}, {600, nullptr, 1540, true},
                        {600, "secret", 1539, false}, {600, "lt-cred", 1000, true}, {0, nullptr, 1000, true},
                        {-5, nullptr, 1000, true},     {1, nullptr, 1000, true},     {10, nullptr, 1008, false},
                        {10, nullptr, 1009, true}};
  for (const auto& c : cases) EXPECT_EQ(due(held(c.ttl, c.mode), c.now), c.due) << c.ttl << " " << c.now;
  EXPECT_TRUE(due(std::nullopt, 0));
  // Readers: valid below fetched_at + max(ttl, 0).
  EXPECT_TRUE(held(600, nullptr)->valid_at(1599));
  // The end is exclusive: 1000 + 600 gives 1600, and that second is already too late.
  EXPECT_FALSE(held(600, nullptr)->valid_at(1600));
  EXPECT_FALSE(held(0, nullptr)->valid_at(1000));
  EXPECT_FALSE(held(-5, nullptr)->valid_at(1000));
}

TEST(TurnCredentials, EveryTtlTheReaderTakesIsAnsweredWithoutOverflow) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kAt = 1'700'000'000;
  struct Case {
    std::string ttl;  // as the server writes it
    bool read;
    bool due_at_once;   // a pass right after the fetch fetches again
    bool valid_at_once; // a reader right after the fetch may use it
    bool valid_at_end;  // ... and at the last second the clock can tell
  };
  // The ttl of 1 shows the two answers parting: it is due straight away, yet still usable for its
  // one second. Refused rows leave out the last three flags, which are then false and never read.
  // "6e2" equals 600 but is refused for its exponent form, and 9223372036854775808 is one past the
  // largest value.
  const Case cases[] = {
      {"0", true, true, false, false},
      {"1", true, true, true, false},
      {"600", true, false, true, false},
      {"9223372036854775807", true, false, true, true},
      {"-5", true, true, false, false},
      {"-9223372036854775808", true, true, false, false},
      {"9223372036854775808", false},
      {"\"600\"", false},
      {"600.5", false},
      {"6e2", false},
  };
  for (const auto& c : cases) {
    // The ttl is spliced in as raw text, so a row can carry quotes or a number too large for any
    // integer type here.
    auto r = parse(R"({"username":"u","password":"p","uris":[],"ttl_secs":)" + c.ttl + "}");
    ASSERT_EQ(r.has_value(), c.read) << c.ttl;
    if (!r) {
      EXPECT_TRUE(r.error().message().starts_with("turn credentials: ")) << r.error().message();
      continue;
    }
    EXPECT_EQ(r->ttl_secs, std::stoll(c.ttl));
    auto held = [&](std::int64_t fetched_at) {
      TurnCredential copy;
      copy.ttl_secs = r->ttl_secs;
      return std::optional<Cached>(Cached{std::move(copy), fetched_at});
    };
    EXPECT_EQ(due(held(kAt), kAt), c.due_at_once) << c.ttl;
    EXPECT_EQ(held(kAt)->valid_at(kAt), c.valid_at_once) << c.ttl;
    // For the longest ttl, fetched_at + ttl does not fit in 64 bits. The expected answer is still
    // valid, so the sum must not wrap round to a negative end.
    EXPECT_EQ(held(kAt)->valid_at(kMax - 1), c.valid_at_end) << c.ttl;
    // At the ends of the clock's range: an answer, never an overflow.
    for (const std::int64_t fetched_at : {kMin, kAt, kMax})
      for (const std::int64_t now : {kMin, kAt, kMax}) {
        (void)due(held(fetched_at), now);
        (void)held(fetched_at)->valid_at(now);
      }
  }
}

TEST(TurnCredentials, TheTaskKeepsACredentialOfTheLongestTtlWithoutFetchingAgain) {
  auto rt = *SafeRuntime::build();
  auto clock = std::make_shared<ManualClock>();
  test::RawResponder responder([](const test::RawRequest&) {
    return test::RawReply{test::RawResponder::answer(
        200, R"({"username":"u","password":"p","ttl_secs":9223372036854775807,"uris":["turn:127.0.0.1:3478"]})")};
  });
  auto cache = std::make_shared<TurnCache>();
  FetchInput in{responder.base_url(), std::string(64, 'a'), std::string(64, 'b'), crypto::SecretKey32{}, clock,
                [] { return true; }, cache};
  auto task = rt->spawn(fetch(std::move(in)));
  // The first pass fetches, then waits a minute; the next passes find the
  // credential fresh.
  for (int pass = 0; pass < 3; ++pass) {
    // The task must be asleep before the clock moves. Advancing earlier would let it start its
    // sleep from the later time, and the next wait would never see it wake.
    clock->wait_for_sleepers(1);
    clock->advance(kPass);
  }
  clock->wait_for_sleepers(1);
  // Read only when the task sleeps again after the third advance, so the first pass and three more
  // are complete and just one of them reached the server.
  EXPECT_EQ(responder.requests().size(), 1u);
  auto held = cache->held();
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->valid_at(std::numeric_limits<std::int64_t>::max() - 1));
  // What the WebRTC transport reads is a copy of the same credential.
  auto read = cache->turn_credential();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->username, "u");
  EXPECT_EQ(read->uris, std::vector<std::string>{"turn:127.0.0.1:3478"});
  EXPECT_EQ(read->ttl_secs, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(read->fetched_at, held->fetched_at);
  // The task would go on looping, so it is aborted and waited for before the cache is cleared;
  // otherwise it could still be using the cache.
  task.abort();
  (void)task.wait();
  cache->clear();
  EXPECT_FALSE(cache->turn_credential());
  server_api::pool::reset_clients();
}

}  // namespace
}  // namespace pn::turn_creds

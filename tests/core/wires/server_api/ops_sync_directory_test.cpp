// Synced fields read strictly, the Date header's server time with the pull's
// clock-skew rule, and the directory's answers, query and bodies.
#include <gtest/gtest.h>

#include "platform/async_runtime/safe_runtime.hpp"
#include "support/raw_responder.hpp"
#include "wires/server_api/ops_directory.hpp"
#include "wires/server_api/ops_sync.hpp"
#include "wires/server_api/ops_turn.hpp"
#include "wires/server_api/url.hpp"

namespace pn::server_api {
namespace {

using K = ServerApiError::Kind;
using test::RawReply;
using test::RawRequest;
using test::RawResponder;

// Named and positional JSON are both read. In the all-array text the outer array is the answer,
// the next one its list of fields, and the innermost a record in the order field, value, revision,
// updated_at, writer. An unknown member beside the list is passed over, which the TURN credential
// reader below does not allow.
TEST(SyncFieldsAnswer, StrictFieldsWithPositionalForms) {
  // A null value and a negative revision are both accepted; the member only has to be present.
  const std::string field = R"({"field":"profile.x","value":null,"revision":-1,"updated_at":5,"writer":"w"})";
  for (const std::string& ok : std::vector<std::string>{R"({"fields":[]})", R"({"fields":[)" + field + "]}", R"([[["f",{"a":1},1,2,"w"]]])",
                               R"({"fields":[)" + field + R"(],"extra":1})"}) {
    auto got = ops::read_sync_fields(ok);
    ASSERT_TRUE(got) << ok << ": " << got.error().display();
  }
  // The same text has just passed ASSERT_TRUE in the loop, so the result is used without another
  // check.
  auto one = ops::read_sync_fields(R"({"fields":[)" + field + "]}");
  EXPECT_EQ(one->at(0).revision, -1);
  EXPECT_TRUE(one->at(0).value.is_null());
  EXPECT_EQ(one->at(0).writer, "w");
  // Each text breaks one rule: the list is null or missing, value is absent (null would pass),
  // revision is 1.0, a string, or 9223372036854775808, which is one more than a signed 64-bit
  // integer holds, writer comes under another name, or the list is given twice.
  for (const std::string& bad : {std::string(R"({"fields":null})"), std::string("{}"),
                                std::string(R"({"fields":[{"field":"f","revision":1,"updated_at":2,"writer":"w"}]})"),
                                std::string(R"({"fields":[{"field":"f","value":1,"revision":1.0,"updated_at":2,"writer":"w"}]})"),
                                std::string(R"({"fields":[{"field":"f","value":1,"revision":"3","updated_at":2,"writer":"w"}]})"),
                                std::string(R"({"fields":[{"field":"f","value":1,"revision":9223372036854775808,"updated_at":2,"writer":"w"}]})"),
                                std::string(R"({"fields":[{"field":"f","value":1,"revision":1,"updated_at":2,"writer_device_id":"w"}]})"),
                                std::string(R"({"fields":[],"fields":[]})")}) {
    auto got = ops::read_sync_fields(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().kind, K::Decode) << bad;
  }
}

TEST(SyncFieldsSigning, ThePullSignsFiveMembersAndThePushItsRecords) {
  // The comparison is byte for byte because a signature covers bytes: another member order or an
  // added space would be a different message. A negative ts is written as it is.
  EXPECT_EQ(ops::sync_pull_message("ab", -3),
            R"({"account_id":"ab","method":"GET","path":"/api/v1/sync/fields","ts":-3,"v":1})");
  // ordered_json keeps z before a, as parsed, while the message has a before z: members are sorted
  // inside a value too. The 2 and the 9 are revision and updated_at.
  std::vector<SyncFieldWrite> fields{{"x25519.d", nlohmann::ordered_json::parse(R"({"z":1,"a":"k"})"), 2, 9}};
  EXPECT_EQ(ops::sync_push_message("ab", fields),
            R"({"account_id":"ab","fields":[{"field":"x25519.d","revision":2,"updated_at":9,"value":{"a":"k","z":1}}],"v":1})");
}

TEST(TurnCredentialAnswer, EveryMemberRequiredAndNoOther) {
  // Held without its braces so that the cases below can append a member before the object closes.
  const std::string base = R"("username":"u","password":"p","uris":["turn:h"],"ttl_secs":600,"mode":"secret")";
  auto good = ops::read_turn_credential("{" + base + "}");
  ASSERT_TRUE(good) << good.error().display();
  EXPECT_EQ(good->uris, std::vector<std::string>{"turn:h"});
  EXPECT_EQ(good->ttl_secs, 600);
  // In turn: uris is missing, an unknown member is added, mode is given twice.
  for (const std::string& bad : {std::string(R"({"username":"u","password":"p","ttl_secs":600,"mode":"secret"})"),
                                "{" + base + R"(,"extra":1})", "{" + base + R"(,"mode":"x"})"}) {
    auto got = ops::read_turn_credential(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().kind, K::Decode) << bad;
  }
}

TEST(SyncFieldsAnswer, TheDateHeaderAsServerTime) {
  // Blanks, tabs, a plus sign, a fourth time part and trailing words are tolerated, but the
  // month's case, a missing time part, hour 24, day 0, negative parts and a control byte are not.
  // Second 60 is counted on: 23:59:60 on the last day of 1969 is -1 + 1 = 0. Dates before 1970
  // give negative seconds.
  const struct {
    const char* date;
    std::optional<std::int64_t> secs;
  } cases[] = {
      {"Tue, 15 Nov 1994 08:12:31 GMT", 784887151},
      {"Tue, 15 nov 1994 08:12:31 GMT", std::nullopt},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Wed, 31 Dec 1969 23:59:60 GMT", 0},
      {"Thu, 01 Jan 1970 24:00:00 GMT", std::nullopt},
      {"Thu, 01 Jan 1970 -1:00:00 GMT", std::nullopt},
      {"Thu, 00 Jan 1970 00:00:00 GMT", std::nullopt},
      {"Thu, -1 Jan 1970 00:00:00 GMT", std::nullopt},
      {"Thu, + Jan 1970 00:00:00 GMT", std::nullopt},
      {"Thu,\t+01  Jan 1970 00:00:00:99 GMT extra", 0},
      {"Thu, 01 Jan 1970 00:00", std::nullopt},
      {"Thu, 01 Jan 1970", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 G\x01T", std::nullopt},
      {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
      {"Sun, 06 Nov +1994 +08:49:37 GMT", 784111777},
      {"Wed, 01 Mar 1600 00:00:00 GMT", -11670912000},
  };
  for (const auto& c : cases) EXPECT_EQ(ops::parse_http_date(c.date), c.secs) << c.date;
  // A day past the month's end runs over into the next month: 1994 has 28 days in February, so the
  // 31st is 3 March. The weekdays differ here, so they play no part in the result.
  EXPECT_EQ(ops::parse_http_date("Tue, 31 Feb 1994 00:00:00 GMT"), ops::parse_http_date("Thu, 03 Mar 1994 00:00:00 GMT"));
  // Two empty results would also compare equal above, so this makes sure there is a value.
  EXPECT_TRUE(ops::parse_http_date("Tue, 31 Feb 1994 00:00:00 GMT"));

  auto auth = [](std::string m) { return ServerApiError::of(K::AuthFailed, std::move(m)); };
  // The error becomes ClockSkew only if its text is the stale timestamp one and the server's time
  // is known. Lacking either, it stays AuthFailed, as the last two checks show.
  auto skew = ops::skew_from(auth("stale timestamp"), 784887151);
  EXPECT_EQ(skew.kind, K::ClockSkew);
  EXPECT_EQ(skew.server_epoch, 784887151);
  EXPECT_EQ(ops::skew_from(auth("stale timestamp"), std::nullopt).kind, K::AuthFailed);
  EXPECT_EQ(ops::skew_from(auth("signature did not verify"), 5).kind, K::AuthFailed);
}

TEST(DirectoryAnswers, DeletionReceiptAndResolve) {
  // tables_purged arrives as one comma-separated string. Its parts are trimmed and empty ones
  // dropped, so the double comma adds no entry.
  auto d = ops::read_deletion(R"({"receipt_id":"r","deleted_at":-1,"tables_purged":" devices, handles,,  roster "})");
  ASSERT_TRUE(d) << d.error().display();
  EXPECT_EQ(d->deleted_at, -1);
  EXPECT_EQ(d->tables_purged, (std::vector<std::string>{"devices", "handles", "roster"}));
  // The list is optional: left out, cut off the end of the positional form, or an empty string, it
  // reads as empty.
  EXPECT_TRUE(ops::read_deletion(R"({"receipt_id":"r","deleted_at":1})")->tables_purged.empty());
  EXPECT_TRUE(ops::read_deletion(R"(["r",1])")->tables_purged.empty());
  EXPECT_TRUE(ops::read_deletion(R"({"receipt_id":"r","deleted_at":1,"tables_purged":""})")->tables_purged.empty());
  for (const char* bad : {R"({"receipt_id":"r"})", R"({"receipt_id":"r","deleted_at":1.5})"})
    EXPECT_EQ(ops::read_deletion(bad).error().kind, K::Decode) << bad;
  // Form encoding, not path encoding: a space becomes +, a real plus %2B, and each UTF-8 byte its
  // own escape. The tilde is escaped while * - . _ stay.
  EXPECT_EQ(ops::form_encode("a b+\xC3\xA9*-._~"), "a+b%2B%C3%A9*-._%7E");
}

TEST(DirectoryRequests, TheQueryAndTheBodiesBuiltHere) {
  auto rt = *SafeRuntime::build();
  RawResponder responder([](const RawRequest& r) {
    // The extra member "more" in the answer must not disturb reading account_id.
    if (r.request_line().starts_with("GET"))
      return RawReply{RawResponder::answer(200, R"({"account_id":"acc","more":[1]})")};
    return RawReply{"HTTP/1.1 204 No Content\r\n\r\n"};
  });
  auto c = *HttpClient::build(pool::base_builder(30));
  HttpServerApi api{*accept_base_url(responder.base_url()), c, c};
  auto resolved = rt->block_on(ops::resolve_handle(api, "a b+\xC3\xA9", SignedHeaders{"d", "c2ln", 1}));
  ASSERT_TRUE(resolved) << resolved.error().display();
  EXPECT_EQ(*resolved, "acc");
  EXPECT_TRUE(rt->block_on(ops::request_handle_otp(api, "ann@example.org")));
  EXPECT_TRUE(rt->block_on(ops::set_primary_handle(api, "ann@example.org", "acc", "123456", "c2ln", -5)));
  EXPECT_TRUE(rt->block_on(ops::request_remove_handle_otp(api, "ann@example.org", "acc", "c2ln")));
  // The entries stand in the order of the calls above, since they are matched by index. Only the
  // remove_handle request for a code carries an account and a signature.
  std::vector<std::pair<std::string, std::string>> want = {
      {"GET /api/v1/directory/resolve?handle=a+b%2B%C3%A9 HTTP/1.1", ""},
      {"POST /api/v1/otp/request HTTP/1.1", R"({"handle":"ann@example.org","purpose":"verify"})"},
      {"POST /api/v1/directory/primary HTTP/1.1",
       R"({"account_id":"acc","code":"123456","handle":"ann@example.org","sig":"c2ln","ts":-5})"},
      {"POST /api/v1/otp/request HTTP/1.1",
       R"({"account_id":"acc","handle":"ann@example.org","purpose":"remove_handle","sig":"c2ln"})"},
  };
  const auto reqs = responder.requests();
  // An ASSERT, because the loop indexes reqs by the size of want.
  ASSERT_EQ(reqs.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(reqs[i].request_line(), want[i].first);
    EXPECT_EQ(reqs[i].body, want[i].second);
  }
}

}  // namespace
}  // namespace pn::server_api

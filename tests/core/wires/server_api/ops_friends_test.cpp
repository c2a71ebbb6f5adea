// The friends and friend-request lists read leniently, and the claim body
// built here.
#include "wires/server_api/ops_friends.hpp"

#include <gtest/gtest.h>

#include "platform/async_runtime/safe_runtime.hpp"
#include "support/raw_responder.hpp"
#include "wires/server_api/lenient.hpp"
#include "wires/server_api/url.hpp"

namespace pn::server_api {
namespace {

nlohmann::ordered_json doc(const std::string& body) { return *lenient::document(body); }

TEST(FriendAnswers, FriendsAndRequests) {
  auto friends = ops::read_friends(
      doc(R"({"friends":["acc1",{"account":"acc2"},{"account":3,"username":"x"},null,{"account":"acc4","username":5}]})"));
  ASSERT_EQ(friends.size(), 3u);
  EXPECT_EQ(friends[0].account, "acc1");
  EXPECT_EQ(friends[1].account, "acc2");
  EXPECT_EQ(friends[1].username, "");
  EXPECT_EQ(friends[2].account, "acc4");
  EXPECT_EQ(friends[2].username, "");
  EXPECT_TRUE(ops::read_friends(doc(R"(["acc1"])")).empty());

  auto requests = ops::read_friend_requests(doc(R"({"requests":[
      {"from_account":"a","from_username":"ann"},
      {"from_handle":"h","from_username":"u","created_at":-1},
      {"from_handle":5,"from_username":"u","created_at":1.5},
      {"created_at":"7"},
      {"created_at":18446744073709551615},
      "bare"]})"));
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(requests[0].from_handle, "ann");
  EXPECT_EQ(requests[1].from_handle, "h");
  EXPECT_EQ(requests[1].created_at, -1);
  EXPECT_EQ(requests[2].from_handle, "u");
  EXPECT_EQ(requests[2].created_at, 0);
  EXPECT_EQ(requests[3].created_at, 0);
  EXPECT_EQ(requests[4].created_at, 0);
  EXPECT_EQ(requests[5].from_account, "");
  EXPECT_TRUE(ops::read_friend_requests(doc("[]")).empty());
}

TEST(FriendRequests, TheClaimBodyAndTheDeletePaths) {
  auto rt = *SafeRuntime::build();
  test::RawResponder responder(
      [](const test::RawRequest&) { return test::RawReply{"HTTP/1.1 204 No Content\r\n\r\n"}; });
  auto c = *HttpClient::build(pool::base_builder(30));
  HttpServerApi api{*accept_base_url(responder.base_url()), c, c};
  EXPECT_TRUE(rt->block_on(ops::claim_username(api, "ann", "acc", "c2ln")));
  EXPECT_TRUE(rt->block_on(ops::remove_friend(api, "acc2", SignedHeaders{"d", "c2ln", 1})));
  EXPECT_TRUE(rt->block_on(ops::unblock_account(api, "acc3", SignedHeaders{"d", "c2ln", 1})));
  const auto reqs = responder.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].request_line(), "POST /api/v1/username/claim HTTP/1.1");
  EXPECT_EQ(reqs[0].body, R"({"account_id":"acc","handle":"ann","sig":"c2ln"})");
  EXPECT_EQ(reqs[1].request_line(), "DELETE /api/v1/friends/acc2 HTTP/1.1");
  EXPECT_EQ(reqs[2].request_line(), "DELETE /api/v1/blocks/acc3 HTTP/1.1");
}

}  // namespace
}  // namespace pn::server_api

// The offer and group operations: their lenient answers, the bodies sent
// as given, and the operations that read nothing back.
#include <gtest/gtest.h>

#include "platform/async_runtime/safe_runtime.hpp"
#include "support/raw_responder.hpp"
#include "wires/server_api/lenient.hpp"
#include "wires/server_api/ops_groups.hpp"
#include "wires/server_api/ops_offers.hpp"
#include "wires/server_api/url.hpp"

namespace pn::server_api {
namespace {

using test::RawReply;
using test::RawRequest;
using test::RawResponder;

nlohmann::ordered_json doc(const std::string& body) {
  auto d = lenient::document(body);
  EXPECT_TRUE(d) << body;
  return *d;
}

TEST(OfferAnswers, CreateAndStatus) {
  auto created = ops::read_offer_create(doc(R"({"offer_id":"o-1"})"));
  EXPECT_EQ(created.offer_id, "o-1");
  EXPECT_EQ(created.status, "");
  EXPECT_EQ(ops::read_offer_create(doc(R"({"offer_id":7,"status":"parked"})")).offer_id, "");

  const struct {
    const char* body;
    const char* status;
    std::optional<std::string> responder;
  } cases[] = {
      {R"({"status":"accepted","responded_by":"dev-b"})", "accepted", "dev-b"},
      {R"({"status":"accepted","responder_device":"dev-a","responded_by":"dev-b"})", "accepted", "dev-a"},
      {R"({"status":"accepted","responder_device":"","responded_by":"dev-b"})", "accepted", std::nullopt},
      {R"({"status":"declined","responder_device":5,"responded_by":"dev-b"})", "declined", "dev-b"},
      {R"({"status":"pending","responded_by":""})", "pending", std::nullopt},
      {R"(["accepted"])", "", std::nullopt},
      {R"({"status":1})", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto s = ops::read_offer_status(doc(c.body));
    EXPECT_EQ(s.status, c.status) << c.body;
    EXPECT_EQ(s.responder_device, c.responder) << c.body;
  }
}

TEST(GroupAnswers, ListAndCreate) {
  auto list = ops::read_group_list(doc(R"({"groups":[
      {"group_id":"g1","name":"Team","members":["a",2,"b"]},
      {"group_id":"","name":"empty id"},
      {"name":"no id"},
      3]})"));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].group_id, "g1");
  EXPECT_EQ(list[0].name, "Team");
  EXPECT_EQ(list[0].owner, "");
  EXPECT_EQ(list[0].created_at, 0);
  EXPECT_EQ(list[0].members, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(ops::read_group_list(doc(R"({"groups":{"group_id":"g"}})")).empty());
  EXPECT_TRUE(ops::read_group_list(doc(R"([{"group_id":"g"}])")).empty());

  auto entry = ops::read_group_entry(doc(R"({"group_id":"g2","created_at":1700000000})"));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->created_at, 1700000000);
  EXPECT_TRUE(entry->name.empty() && entry->owner.empty() && entry->members.empty());
  for (const char* at : {"1.5", "\"1\""})
    EXPECT_EQ(ops::read_group_entry(doc(std::string(R"({"group_id":"g","created_at":)") + at + "}"))->created_at, 0);
  EXPECT_FALSE(ops::read_group_entry(doc(R"({"group":{"group_id":"g"}})")));
}

class OfferAndGroupRequests : public ::testing::Test {
 protected:
  std::shared_ptr<SafeRuntime> rt = *SafeRuntime::build();
  std::vector<RawReply> replies;
  RawResponder responder{[this](const RawRequest&) {
    std::lock_guard lock(mutex);
    RawReply r = replies.front();
    replies.erase(replies.begin());
    return r;
  }};
  std::mutex mutex;
  std::shared_ptr<HttpClient> client = *HttpClient::build(pool::base_builder(30));
  HttpServerApi api() { return HttpServerApi{*accept_base_url(responder.base_url()), client, client}; }
};

TEST_F(OfferAndGroupRequests, BodiesGoOutAsGivenAndEmptyAnswersSucceed) {
  replies = {{RawResponder::answer(200, R"({"offer_id":"o-9","status":"parked"})")},
             {"HTTP/1.1 204 No Content\r\n\r\n"},
             {RawResponder::answer(200, "")},
             {RawResponder::answer(200, "not json")},
             {RawResponder::answer(200, R"({"group":{"group_id":"g"}})")}};
  nlohmann::json body{{"to_account", "acc"}, {"routing", nlohmann::json::object()}, {"total_size", 5},
                      {"sealed_payload", "AQID"}, {"device_id", "d"}, {"ts", 1}, {"sig", "s"}};
  auto created = rt->block_on(ops::create_offer(api(), body));
  ASSERT_TRUE(created) << created.error().display();
  EXPECT_EQ(created->offer_id, "o-9");
  EXPECT_TRUE(rt->block_on(ops::respond_offer(api(), "o-9", nlohmann::json{{"accept", true}})));
  EXPECT_TRUE(rt->block_on(ops::cancel_offer(api(), "o-9", SignedHeaders{"d", "c2ln", 1})));
  auto listed = rt->block_on(ops::list_groups(api(), SignedHeaders{"d", "c2ln", 1}));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind, ServerApiError::Kind::Decode);
  auto group = rt->block_on(ops::create_group(api(), nlohmann::json{{"name", "x"}}));
  ASSERT_FALSE(group);
  EXPECT_EQ(group.error().display(), "server response decode error: group create: no group_id");

  const auto reqs = responder.requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].request_line(), "POST /api/v1/transfer/offers HTTP/1.1");
  EXPECT_EQ(reqs[0].body,
            R"({"device_id":"d","routing":{},"sealed_payload":"AQID","sig":"s","to_account":"acc","total_size":5,"ts":1})");
  EXPECT_EQ(reqs[1].request_line(), "POST /api/v1/transfer/offers/o-9/respond HTTP/1.1");
  EXPECT_EQ(reqs[2].request_line(), "DELETE /api/v1/transfer/offers/o-9 HTTP/1.1");
  EXPECT_EQ(reqs[3].request_line(), "GET /api/v1/groups HTTP/1.1");
  // A group id from outside that would leave its segment is refused unsent.
  auto removed = rt->block_on(ops::remove_group_member(api(), "g", "../x", SignedHeaders{"d", "c2ln", 1}));
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().kind, ServerApiError::Kind::BadRequest);
  EXPECT_EQ(responder.requests().size(), 5u);
}

}  // namespace
}  // namespace pn::server_api

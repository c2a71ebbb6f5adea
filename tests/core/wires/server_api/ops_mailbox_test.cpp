// Mailbox operations: the lenient create and list answers, the complete's
// time limit, block numbers in the path and the block download's own cap.
#include "wires/server_api/ops_mailbox.hpp"

#include <gtest/gtest.h>

#include "platform/async_runtime/safe_runtime.hpp"
#include "support/raw_responder.hpp"
#include "wires/server_api/lenient.hpp"
#include "wires/server_api/url.hpp"

namespace pn::server_api {
namespace {

using test::RawReply;
using test::RawRequest;
using test::RawResponder;

nlohmann::ordered_json doc(const std::string& body) { return *lenient::document(body); }

TEST(MailboxAnswers, CreateAndList) {
  for (const char* body : {R"({"items":[]})", "{}", "[]", R"({"items":{}})"})
    EXPECT_TRUE(ops::read_mailbox_list(doc(body)).empty()) << body;
  auto items = ops::read_mailbox_list(doc(R"({"items":[
      {"size_bytes":-5,"block_size":1.5,"batch_total":null},
      7, "x",
      {"item_id":"i","from_account":"f","block_count":3,"expires_at":9,"batch_ref":"b","batch_total":0},
      {"batch_total":18446744073709551615,"batch_ref":4}]})"));
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0].size_bytes, -5);
  EXPECT_EQ(items[0].block_size, 0);
  EXPECT_FALSE(items[0].batch_total);
  EXPECT_FALSE(items[0].batch_ref);
  EXPECT_EQ(items[0].item_id, "");
  EXPECT_EQ(items[1].item_id, "");
  EXPECT_EQ(items[2].block_count, 0);
  EXPECT_EQ(items[3].item_id, "i");
  EXPECT_EQ(items[3].block_count, 3);
  EXPECT_EQ(items[3].batch_ref, "b");
  EXPECT_EQ(items[3].batch_total, 0);
  EXPECT_FALSE(items[4].batch_total);
  EXPECT_FALSE(items[4].batch_ref);

  auto created = ops::read_mailbox_create(doc(R"({"expires_at":"9"})"));
  EXPECT_EQ(created.item_id, "");
  EXPECT_EQ(created.expires_at, 0);
  EXPECT_EQ(ops::complete_time_limit(-3).count(), 30'000);
  EXPECT_EQ(ops::complete_time_limit(500).count(), 31'000);
}

TEST(MailboxRequests, BlockPathsAndTheBlockCap) {
  auto rt = *SafeRuntime::build();
  std::atomic<std::size_t> size{kMailboxBlockCap};
  RawResponder responder([&](const RawRequest&) { return RawReply{RawResponder::answer(200, std::string(size, 'b'))}; });
  auto c = *HttpClient::build(pool::base_builder(30));
  HttpServerApi api{*accept_base_url(responder.base_url()), c, c};
  auto block = rt->block_on(ops::mailbox_get_block(api, "it", 0, SignedHeaders{"d", "c2ln", 1}));
  ASSERT_TRUE(block) << block.error().display();
  EXPECT_EQ(block->size(), kMailboxBlockCap);
  size = kMailboxBlockCap + 1;
  auto over = rt->block_on(ops::mailbox_get_block(api, "it", -1, SignedHeaders{"d", "c2ln", 1}));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().display(), "server response decode error: response body exceeds the 4259840 byte cap");
  size = 0;
  EXPECT_TRUE(rt->block_on(ops::mailbox_put_block(api, "it", 12, "raw", SignedHeaders{"d", "c2ln", 1})));
  const auto reqs = responder.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].request_line(), "GET /api/v1/mailbox/it/blocks/0 HTTP/1.1");
  EXPECT_EQ(reqs[1].request_line(), "GET /api/v1/mailbox/it/blocks/-1 HTTP/1.1");
  EXPECT_EQ(reqs[2].request_line(), "POST /api/v1/mailbox/it/blocks/12 HTTP/1.1");
  EXPECT_EQ(reqs[2].body, "raw");
}

}  // namespace
}  // namespace pn::server_api

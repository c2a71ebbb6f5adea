// Share, push, usage and recovery operations: the lenient answers, the
// escrow fetch's two content failures, the blob's time limit, and the
// requests the recovery operations build themselves.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/async_runtime/safe_runtime.hpp"
#include "support/raw_responder.hpp"
#include "wires/server_api/lenient.hpp"
#include "wires/server_api/ops_push_recovery.hpp"
#include "wires/server_api/ops_share.hpp"
#include "wires/server_api/url.hpp"

namespace pn::server_api {
namespace {

using test::RawReply;
using test::RawRequest;
using test::RawResponder;

nlohmann::ordered_json doc(const std::string& body) { return *lenient::document(body); }

TEST(ShareAnswers, CreateAndTheBlobTimeLimit) {
  auto both = ops::read_share_create(doc(R"({"share_id":"s","expires_at":1700000000})"));
  EXPECT_EQ(both.share_id, "s");
  EXPECT_EQ(both.expires_at, 1700000000);
  EXPECT_EQ(ops::read_share_create(doc(R"({"share_id":"s"})")).expires_at, 0);
  EXPECT_EQ(ops::read_share_create(doc(R"(["s"])")).share_id, "");
  constexpr std::size_t MiB = 1'048'576;
  EXPECT_EQ(ops::blob_time_limit(10).count(), 300);
  EXPECT_EQ(ops::blob_time_limit(300 * MiB).count(), 300);
  EXPECT_EQ(ops::blob_time_limit(301 * MiB).count(), 301);
  EXPECT_EQ(ops::blob_time_limit(600 * MiB + MiB - 1).count(), 600);
}

TEST(UsageAndEscrowAnswers, LanesAndTheBlob) {
  auto u = ops::read_usage(doc(R"({"account_id":"a","plan":{"plan_id":"free"},"month":"2026-12","usage":[
      {"lane":"relay","used_bytes":10,"limit_bytes":100,"metered":true},{"lane":"","used_bytes":1},{"used_bytes":2},4]})"));
  EXPECT_EQ(u.plan_id, "free");
  EXPECT_EQ(u.month, "2026-12");
  ASSERT_EQ(u.lanes.size(), 1u);
  EXPECT_EQ(u.lanes[0].lane, "relay");
  EXPECT_EQ(u.lanes[0].used_bytes, 10);
  EXPECT_EQ(u.lanes[0].limit_bytes, 100);
  EXPECT_TRUE(u.lanes[0].metered);
  auto bare = ops::read_usage(doc(R"({"plan":"free"})"));
  EXPECT_EQ(bare.plan_id, "");
  EXPECT_TRUE(bare.lanes.empty());

  auto blob = ops::read_escrow_blob(doc(R"({"blob":"AAEC","blob_version":3})"));
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->blob, (std::vector<std::uint8_t>{0, 1, 2}));
  EXPECT_EQ(blob->blob_version, 3);
  EXPECT_EQ(ops::read_escrow_blob(doc(R"({"blob":"AAEC"})"))->blob_version, 0);
  for (const char* body : {R"({"blob":5})", R"({})", "[]"})
    EXPECT_EQ(ops::read_escrow_blob(doc(body)).error().display(), "server response decode error: recovery fetch: no blob")
        << body;
  auto unpadded = ops::read_escrow_blob(doc(R"({"blob":"AAE"})"));
  ASSERT_FALSE(unpadded);
  EXPECT_TRUE(unpadded.error().message.starts_with("recovery blob base64: ")) << unpadded.error().message;
}

// Four-character names, distinct or all one, after the answer's own members.
std::string usage_with_members(std::size_t n, bool repeated) {
  static constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string body = R"({"account_id":"a","usage":[{"lane":"relay","used_bytes":10}])";
  body.reserve(n * 9 + 64);
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t x = repeated ? 0 : i;
    body += ",\"";
    for (int d = 0; d < 4; ++d, x /= 62) body += kAlphabet[x % 62];
    body += "\":0";
  }
  body += ",\"month\":\"2026-12\"}";
  return body;
}

TEST(UsageAnswers, AnAnswerOfManyMembersUnderTheCapIsReadInLinearTime) {
  auto rt = *SafeRuntime::build();
  // One name 100,000 times: one run of equal names in the sort.
  for (const bool repeated : {false, true}) {
    const std::string body = usage_with_members(repeated ? 100'000 : 400'000, repeated);
    ASSERT_LT(body.size(), 4'194'304u);
    RawResponder responder([&](const RawRequest&) { return RawReply{RawResponder::answer(200, body)}; });
    auto c = *HttpClient::build(pool::base_builder(30));
    HttpServerApi api{*accept_base_url(responder.base_url()), c, c};
    // The bound is far above what the sanitizer build takes; the square of
    // the member count took minutes here.
    const auto start = std::chrono::steady_clock::now();
    auto u = rt->block_on(ops::account_usage(api, "a", SignedHeaders{"d", "c2ln", 7}));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(30)) << (repeated ? "one repeated name" : "distinct names");
    ASSERT_TRUE(u) << u.error().display();
    EXPECT_EQ(u->account_id, "a");
    EXPECT_EQ(u->month, "2026-12");
    ASSERT_EQ(u->lanes.size(), 1u);
    EXPECT_EQ(u->lanes[0].used_bytes, 10);
  }
}

TEST(RecoveryRequests, TheCodeRequestAndFetchAreUnsignedTwoMemberBodies) {
  auto rt = *SafeRuntime::build();
  RawResponder responder([](const RawRequest&) { return RawReply{RawResponder::answer(200, R"({"blob":"AAEC"})")}; });
  auto c = *HttpClient::build(pool::base_builder(30));
  HttpServerApi api{*accept_base_url(responder.base_url()), c, c};
  EXPECT_TRUE(rt->block_on(ops::request_recovery_otp(api, "ann@example.org")));
  EXPECT_TRUE(rt->block_on(ops::fetch_recovery_escrow(api, "ann@example.org", "123456")));
  EXPECT_TRUE(rt->block_on(
      ops::put_share_blob(api, "sh", 0, SignedHeaders{"d", "c2ln", 7}, bytes_body(std::string("\0\1", 2)), 2)));
  const auto reqs = responder.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].body, R"({"handle":"ann@example.org","purpose":"recovery"})");
  EXPECT_EQ(reqs[1].body, R"({"handle":"ann@example.org","otp_code":"123456"})");
  for (int i = 0; i < 2; ++i)
    for (const auto& h : reqs[i].header_lines()) EXPECT_FALSE(h.starts_with("X-")) << h;
  EXPECT_EQ(reqs[2].request_line(), "PUT /api/share/sh/blob/0 HTTP/1.1");
  EXPECT_EQ(reqs[2].body, std::string("\0\1", 2));
  const auto h = reqs[2].header_lines();
  EXPECT_NE(std::find(h.begin(), h.end(), "Content-Type: application/octet-stream"), h.end());
  EXPECT_NE(std::find(h.begin(), h.end(), "Content-Length: 2"), h.end());
}

// Pieces handed out one pull at a time, or an error after them.
struct Pieces final : BodyStream {
  Pieces(std::vector<std::string> p, std::string fail = {}) : pieces(std::move(p)), error(std::move(fail)) {}
  std::expected<std::span<const std::uint8_t>, std::string> next() override {
    if (at == pieces.size()) {
      if (!error.empty()) return std::unexpected(error);
      return std::span<const std::uint8_t>{};
    }
    const std::string& p = pieces[at++];
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(p.data()), p.size());
  }
  std::vector<std::string> pieces;
  std::string error;
  std::size_t at = 0;
};

TEST(ShareBlobUpload, TheBlobIsStreamedUnderItsDeclaredLengthAndAMismatchFailsTheRequest) {
  auto rt = *SafeRuntime::build();
  RawResponder responder([](const RawRequest&) { return RawReply{RawResponder::answer(204, "")}; });
  auto c = *HttpClient::build(pool::base_builder(30));
  HttpServerApi api{*accept_base_url(responder.base_url()), c, c};
  auto put = [&](std::shared_ptr<BodyStream> body, std::uint64_t length) {
    return rt->block_on(ops::put_share_blob(api, "sh", 4, SignedHeaders{"d", "c2ln", 7}, std::move(body), length));
  };
  ASSERT_TRUE(put(std::make_shared<Pieces>(std::vector<std::string>{"ab", "cd", "e"}), 5));
  const auto reqs = responder.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].request_line(), "PUT /api/share/sh/blob/4 HTTP/1.1");
  EXPECT_EQ(reqs[0].body, "abcde");
  const auto h = reqs[0].header_lines();
  EXPECT_NE(std::find(h.begin(), h.end(), "Content-Length: 5"), h.end());
  EXPECT_NE(std::find(h.begin(), h.end(), "X-Device-ID: d"), h.end());

  const struct {
    std::vector<std::string> pieces;
    std::string error;
    std::string text;
  } bad[] = {
      {{"ab"}, "", "body stream ended at 2 of 5 bytes"},
      {{"abc", "def"}, "", "body stream runs past its 5 bytes"},
      {{"ab"}, "file shrank", "body stream: file shrank"},
  };
  for (const auto& b : bad) {
    auto got = put(std::make_shared<Pieces>(b.pieces, b.error), 5);
    ASSERT_FALSE(got) << b.text;
    EXPECT_EQ(got.error().kind, ServerApiError::Kind::Transport);
    EXPECT_NE(got.error().message.find("error sending request: " + b.text), std::string::npos) << got.error().message;
  }
  // The client goes on working after the cut-off bodies.
  EXPECT_TRUE(put(bytes_body("12345"), 5));
  EXPECT_EQ(responder.requests().back().body, "12345");
}

}  // namespace
}  // namespace pn::server_api

/*
 * Carries mailbox items over HTTP: JSON for everything about an item, raw bytes for its blocks. A
 * sender creates an item, puts its blocks by number and finalizes it; a recipient lists items,
 * gets the blocks and completes. No state is kept here between calls, so the caller carries the
 * item id along and keeps to that order. The block calls and complete adjust the built call before
 * it is sent, by marking it bulk, capping the body or stretching the timeout.
 */
#include "wires/server_api/ops_mailbox.hpp"

#include <algorithm>

#include "wires/server_api/lenient.hpp"

namespace pn::server_api::ops {

namespace asio = boost::asio;
using lenient::Json;

// 1,500 blocks give 30,000 + 3,000 = 33,000 ms, and -5 counts as 0 and gives 30,000 ms. std::max
// names its type because the literal 0 is an int and deduction would fail against int64_t.
std::chrono::milliseconds complete_time_limit(std::int64_t block_count) {
  return std::chrono::milliseconds(30'000 + 2 * std::max<std::int64_t>(block_count, 0));
}

MailboxCreateResp read_mailbox_create(const Json& answer) {
  return {lenient::text(answer, "item_id"), lenient::integer(answer, "expires_at")};
}

// Each element gives one item, in the server's order; none is dropped for a missing field.
std::vector<MailboxItem> read_mailbox_list(const Json& answer) {
  std::vector<MailboxItem> out;
  for (const auto& e : lenient::elements(answer, "items")) {
    MailboxItem m;
    m.item_id = lenient::text(e, "item_id");
    m.from_account = lenient::text(e, "from_account");
    m.size_bytes = lenient::integer(e, "size_bytes");
    m.block_size = lenient::integer(e, "block_size");
    m.block_count = lenient::integer(e, "block_count");
    m.expires_at = lenient::integer(e, "expires_at");
    // Stays unset when batch_ref is missing, null or not a string, so a caller can tell "no batch"
    // from an empty reference.
    if (const Json* r = lenient::member(e, "batch_ref"); r && r->is_string()) m.batch_ref = r->get<std::string>();
    m.batch_total = lenient::fitting_int(lenient::member(e, "batch_total"));
    out.push_back(std::move(m));
  }
  return out;
}

asio::awaitable<ServerResult<MailboxCreateResp>> mailbox_create(HttpServerApi api, nlohmann::json body) {
  auto call = lenient::make_call(Method::Post, "/api/v1/mailbox", {}, std::nullopt, std::move(body));
  if (!call) co_return std::unexpected(std::move(call.error()));
  auto doc = co_await lenient::call_document(std::move(api), std::move(*call));
  if (!doc) co_return std::unexpected(std::move(doc.error()));
  co_return read_mailbox_create(*doc);
}

asio::awaitable<ServerResult<void>> mailbox_put_block(HttpServerApi api, std::string item_id, std::int64_t block,
                                                      std::string bytes, SignedHeaders headers) {
  // The block number is part of the path as decimal text: block 3 of item m1 goes to
  // /api/v1/mailbox/m1/blocks/3.
  const std::string number = std::to_string(block);
  auto call = lenient::make_call(Method::Post, "/api/v1/mailbox/{}/blocks/{}", {item_id, number}, std::move(headers),
                                 std::nullopt);
  if (!call) co_return std::unexpected(std::move(call.error()));
  // make_call takes only a JSON body, so the bytes are attached afterwards, once the call is known
  // to be valid. They are moved, not copied, and bytes must not be used after this.
  call->bulk = true;
  call->raw_body = std::move(bytes);
  call->raw_content_type = "application/octet-stream";
  co_return co_await lenient::call_nothing(std::move(api), std::move(*call));
}

asio::awaitable<ServerResult<void>> mailbox_finalize(HttpServerApi api, std::string item_id, nlohmann::json body) {
  auto call =
      lenient::make_call(Method::Post, "/api/v1/mailbox/{}/finalize", {item_id}, std::nullopt, std::move(body));
  if (!call) co_return std::unexpected(std::move(call.error()));
  co_return co_await lenient::call_nothing(std::move(api), std::move(*call));
}

asio::awaitable<ServerResult<std::vector<MailboxItem>>> mailbox_list(HttpServerApi api, SignedHeaders headers) {
  auto call = lenient::make_call(Method::Get, "/api/v1/mailbox", {}, std::move(headers), std::nullopt);
  if (!call) co_return std::unexpected(std::move(call.error()));
  auto doc = co_await lenient::call_document(std::move(api), std::move(*call));
  if (!doc) co_return std::unexpected(std::move(doc.error()));
  co_return read_mailbox_list(*doc);
}

asio::awaitable<ServerResult<std::string>> mailbox_get_block(HttpServerApi api, std::string item_id,
                                                             std::int64_t block, SignedHeaders headers) {
  const std::string number = std::to_string(block);
  auto call = lenient::make_call(Method::Get, "/api/v1/mailbox/{}/blocks/{}", {item_id, number}, std::move(headers),
                                 std::nullopt);
  if (!call) co_return std::unexpected(std::move(call.error()));
  call->bulk = true;
  // Sets this call's own limit on the size of the answer, since a block comes back as a raw body.
  call->body_cap = kMailboxBlockCap;
  // Uses http::send directly because the answer is opaque bytes, not a JSON document to parse.
  auto answer = co_await http::send(std::move(api), std::move(*call));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // The explicit move matters: a member of a local is not moved on its own by co_return, so the
  // whole block would be copied.
  co_return std::move(answer->body);
}

asio::awaitable<ServerResult<void>> mailbox_complete(HttpServerApi api, std::string item_id, nlohmann::json body,
                                                     std::int64_t block_count) {
  auto call =
      lenient::make_call(Method::Post, "/api/v1/mailbox/{}/complete", {item_id}, std::nullopt, std::move(body));
  if (!call) co_return std::unexpected(std::move(call.error()));
  // block_count is used only for this limit and is not added to the request; the body goes out as
  // the caller built it.
  call->total_timeout = complete_time_limit(block_count);
  co_return co_await lenient::call_nothing(std::move(api), std::move(*call));
}

}  // namespace pn::server_api::ops

#include "wires/server_api/ops_share.hpp"

#include <algorithm>

#include "wires/server_api/lenient.hpp"

namespace pn::server_api::ops {

namespace asio = boost::asio;

std::chrono::seconds blob_time_limit(std::uint64_t length) {
  return std::chrono::seconds(std::max<std::uint64_t>(300, length / 1'048'576));
}

ShareCreateResp read_share_create(const nlohmann::ordered_json& answer) {
  return {lenient::text(answer, "share_id"), lenient::integer(answer, "expires_at")};
}

asio::awaitable<ServerResult<ShareCreateResp>> create_share(HttpServerApi api, nlohmann::json body) {
  auto call = lenient::make_call(Method::Post, "/api/share", {}, std::nullopt, std::move(body));
  if (!call) co_return std::unexpected(std::move(call.error()));
  auto doc = co_await lenient::call_document(std::move(api), std::move(*call));
  if (!doc) co_return std::unexpected(std::move(doc.error()));
  co_return read_share_create(*doc);
}

asio::awaitable<ServerResult<void>> put_share_blob(HttpServerApi api, std::string share_id, std::int64_t index,
                                                   SignedHeaders headers, std::shared_ptr<BodyStream> body,
                                                   std::uint64_t length) {
  const std::string number = std::to_string(index);
  auto call = lenient::make_call(Method::Put, "/api/share/{}/blob/{}", {share_id, number}, std::move(headers),
                                 std::nullopt);
  if (!call) co_return std::unexpected(std::move(call.error()));
  call->bulk = true;
  call->total_timeout = blob_time_limit(length);
  call->body_stream = std::move(body);
  call->body_length = length;
  call->raw_content_type = "application/octet-stream";
  co_return co_await lenient::call_nothing(std::move(api), std::move(*call));
}

asio::awaitable<ServerResult<void>> complete_share(HttpServerApi api, std::string share_id, nlohmann::json body) {
  auto call =
      lenient::make_call(Method::Post, "/api/share/{}/complete", {share_id}, std::nullopt, std::move(body));
  if (!call) co_return std::unexpected(std::move(call.error()));
  co_return co_await lenient::call_nothing(std::move(api), std::move(*call));
}

asio::awaitable<ServerResult<void>> delete_share(HttpServerApi api, std::string share_id, SignedHeaders headers) {
  auto call = lenient::make_call(Method::Delete, "/api/share/{}", {share_id}, std::move(headers), std::nullopt);
  if (!call) co_return std::unexpected(std::move(call.error()));
  co_return co_await lenient::call_nothing(std::move(api), std::move(*call));
}

}  // namespace pn::server_api::ops

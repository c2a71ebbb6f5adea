#include "wires/server_api/ops_push_recovery.hpp"

#include "domain/crypto/encoding.hpp"
#include "wires/server_api/lenient.hpp"

namespace pn::server_api::ops {

namespace asio = boost::asio;
using lenient::Json;
using K = ServerApiError::Kind;

namespace {

asio::awaitable<ServerResult<void>> body_only(HttpServerApi api, Method method, std::string_view path,
                                              nlohmann::json body) {
  auto call = lenient::make_call(method, path, {}, std::nullopt, std::move(body));
  if (!call) co_return std::unexpected(std::move(call.error()));
  co_return co_await lenient::call_nothing(std::move(api), std::move(*call));
}

}  // namespace

AccountUsage read_usage(const Json& answer) {
  AccountUsage u;
  u.account_id = lenient::text(answer, "account_id");
  if (const Json* plan = lenient::member(answer, "plan")) u.plan_id = lenient::text(*plan, "plan_id");
  u.month = lenient::text(answer, "month");
  for (const auto& e : lenient::elements(answer, "usage")) {
    std::string lane = lenient::text(e, "lane");
    if (lane.empty()) continue;
    u.lanes.push_back({std::move(lane), lenient::integer(e, "used_bytes"), lenient::integer(e, "limit_bytes"),
                       lenient::flag(e, "metered")});
  }
  return u;
}

ServerResult<EscrowBlob> read_escrow_blob(const Json& answer) {
  const Json* blob = lenient::member(answer, "blob");
  if (!blob || !blob->is_string()) return std::unexpected(ServerApiError::of(K::Decode, "recovery fetch: no blob"));
  auto raw = encoding::base64_decode(blob->get_ref<const std::string&>());
  if (!raw)
    return std::unexpected(ServerApiError::of(K::Decode, "recovery blob base64: not canonical standard base64"));
  return EscrowBlob{std::move(*raw), lenient::integer(answer, "blob_version")};
}

asio::awaitable<ServerResult<void>> register_push(HttpServerApi api, nlohmann::json body) {
  co_return co_await body_only(std::move(api), Method::Post, "/api/v1/push/register", std::move(body));
}

asio::awaitable<ServerResult<void>> unregister_push(HttpServerApi api, nlohmann::json body) {
  co_return co_await body_only(std::move(api), Method::Delete, "/api/v1/push/register", std::move(body));
}

asio::awaitable<ServerResult<void>> push_wake(HttpServerApi api, nlohmann::json body) {
  co_return co_await body_only(std::move(api), Method::Post, "/api/v1/push/wake", std::move(body));
}

asio::awaitable<ServerResult<AccountUsage>> account_usage(HttpServerApi api, std::string account_id,
                                                          SignedHeaders headers) {
  auto call =
      lenient::make_call(Method::Get, "/api/v1/accounts/{}/usage", {account_id}, std::move(headers), std::nullopt);
  if (!call) co_return std::unexpected(std::move(call.error()));
  auto doc = co_await lenient::call_document(std::move(api), std::move(*call));
  if (!doc) co_return std::unexpected(std::move(doc.error()));
  co_return read_usage(*doc);
}

asio::awaitable<ServerResult<void>> request_recovery_otp(HttpServerApi api, std::string handle) {
  nlohmann::json body{{"handle", std::move(handle)}, {"purpose", "recovery"}};
  co_return co_await body_only(std::move(api), Method::Post, "/api/v1/otp/request", std::move(body));
}

asio::awaitable<ServerResult<void>> put_recovery_escrow(HttpServerApi api, nlohmann::json body) {
  co_return co_await body_only(std::move(api), Method::Put, "/api/v1/recovery/escrow", std::move(body));
}

asio::awaitable<ServerResult<EscrowBlob>> fetch_recovery_escrow(HttpServerApi api, std::string handle,
                                                                std::string otp_code) {
  nlohmann::json body{{"handle", std::move(handle)}, {"otp_code", std::move(otp_code)}};
  auto call = lenient::make_call(Method::Post, "/api/v1/recovery/fetch", {}, std::nullopt, std::move(body));
  if (!call) co_return std::unexpected(std::move(call.error()));
  auto doc = co_await lenient::call_document(std::move(api), std::move(*call));
  if (!doc) co_return std::unexpected(std::move(doc.error()));
  co_return read_escrow_blob(*doc);
}

}  // namespace pn::server_api::ops

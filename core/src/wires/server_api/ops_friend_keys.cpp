/*
 * Turns friend key and device list calls into HTTP requests and their answers into typed results.
 * Each coroutine builds a call first and returns early with the error if that fails, so nothing is
 * sent for a call that could not be built. The two reads then differ: keys go through http::send
 * and a full record decode, while the device list goes through the lenient document helpers.
 */
#include "wires/server_api/ops_friend_keys.hpp"

#include "domain/record/record.hpp"
#include "wires/server_api/lenient.hpp"

namespace pn::server_api::ops {

namespace asio = boost::asio;

ServerResult<KeysResp> read_keys(std::string_view body) { return http::decode_answer<KeysResp>(body); }

// When no list can be read from device_ids the result is an empty vector, so a caller can't tell
// that case from a list that is really empty.
std::vector<std::string> read_device_acl(const nlohmann::ordered_json& answer) {
  return lenient::strings(answer, "device_ids").value_or(std::vector<std::string>{});
}

asio::awaitable<ServerResult<KeysResp>> get_friend_keys(HttpServerApi api, std::string account_id,
                                                        SignedHeaders headers) {
  auto call =
      lenient::make_call(Method::Get, "/api/v1/friends/{}/keys", {account_id}, std::move(headers), std::nullopt);
  if (!call) co_return std::unexpected(std::move(call.error()));
  auto answer = co_await http::send(std::move(api), std::move(*call));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // An answer that arrived but doesn't decode still ends as an error here, in the same
  // ServerResult as a transport failure.
  co_return read_keys(answer->body);
}

// The body travels as JSON and no header set is passed, so any signature has to be in the body
// already.
asio::awaitable<ServerResult<void>> put_friend_device_acl(HttpServerApi api, std::string account_id,
                                                          nlohmann::json body) {
  auto call =
      lenient::make_call(Method::Put, "/api/v1/friends/{}/device-acl", {account_id}, std::nullopt, std::move(body));
  if (!call) co_return std::unexpected(std::move(call.error()));
  co_return co_await lenient::call_nothing(std::move(api), std::move(*call));
}

asio::awaitable<ServerResult<std::vector<std::string>>> get_friend_device_acl(HttpServerApi api,
                                                                              std::string account_id,
                                                                              SignedHeaders headers) {
  auto call = lenient::make_call(Method::Get, "/api/v1/friends/{}/device-acl", {account_id}, std::move(headers),
                                 std::nullopt);
  if (!call) co_return std::unexpected(std::move(call.error()));
  auto doc = co_await lenient::call_document(std::move(api), std::move(*call));
  if (!doc) co_return std::unexpected(std::move(doc.error()));
  co_return read_device_acl(*doc);
}

}  // namespace pn::server_api::ops

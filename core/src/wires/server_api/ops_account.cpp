/*
 * Carries out the account and roster requests and reads their answers into typed values. Each
 * operation prepares a path, sends through http::send and passes a 2xx body to one of the read
 * functions, which decode strictly and strip the wire record down to what callers need. The three
 * POST operations share post_body, while the roster read builds its own signed call. An error at
 * any step is returned at once, so a refused path means no request.
 */
#include "wires/server_api/ops_account.hpp"

#include "domain/record/record.hpp"
#include "wires/server_api/paths.hpp"

namespace pn::server_api::ops {

namespace asio = boost::asio;

namespace {

// Goes through text on purpose of type: the record writer produces a string, while Call wants a
// JSON value. The members are therefore those the record description writes, and the value is
// dumped again when sent.
template <class T>
nlohmann::json body_of(const T& record) {
  return nlohmann::json::parse(record::write(record));
}

// Sets no signed headers; for certificates and revocations the proof travels inside the body.
asio::awaitable<ServerResult<HttpAnswer>> post_body(HttpServerApi api, std::string path, nlohmann::json body) {
  http::Call call;
  call.method = Method::Post;
  call.path = std::move(path);
  call.body = std::move(body);
  co_return co_await http::send(std::move(api), std::move(call));
}

}  // namespace

ServerResult<std::string> read_account_resp(std::string_view body) {
  auto r = http::decode_answer<AccountResp>(body);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(r->account_id);
}

ServerResult<std::uint64_t> read_roster_version(std::string_view body) {
  auto r = http::decode_answer<RosterVersionResp>(body);
  if (!r) return std::unexpected(std::move(r.error()));
  return r->roster_version;
}

ServerResult<Roster> read_roster(std::string_view body) {
  auto r = http::decode_answer<RosterResp>(body);
  if (!r) return std::unexpected(std::move(r.error()));
  // A missing handles list becomes an empty one, so callers of Roster cannot tell the two apart.
  // The lists are moved out of the decoded record, which is not used afterwards.
  return Roster{r->version, std::move(r->devices), std::move(r->revocations), std::move(r->handles).value_or(
                                                                                 std::vector<RosterHandleDto>{})};
}

asio::awaitable<ServerResult<std::string>> create_account(HttpServerApi api, std::string account_pubkey_b64) {
  // The double braces make an object with one member; with single braces the same two strings
  // would become a JSON array.
  nlohmann::json body{{"account_pubkey", std::move(account_pubkey_b64)}};
  auto answer = co_await post_body(std::move(api), "/api/v1/accounts", std::move(body));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return read_account_resp(answer->body);
}

asio::awaitable<ServerResult<std::uint64_t>> register_device(HttpServerApi api, std::string account_id,
                                                              server_contract::DeviceCert cert) {
  // The segment is a view of account_id, which lives in the coroutine frame and so outlasts the
  // call.
  auto path = fill_path("/api/v1/accounts/{}/devices", {account_id});
  if (!path) co_return std::unexpected(std::move(path.error()));
  auto answer = co_await post_body(std::move(api), std::move(*path), body_of(cert));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return read_roster_version(answer->body);
}

asio::awaitable<ServerResult<Roster>> get_roster(HttpServerApi api, std::string account_id, SignedHeaders headers) {
  auto path = fill_path("/api/v1/accounts/{}/roster", {account_id});
  if (!path) co_return std::unexpected(std::move(path.error()));
  // The method is left at the default of Call, which is Get.
  http::Call call;
  call.path = std::move(*path);
  call.signed_headers = std::move(headers);
  auto answer = co_await http::send(std::move(api), std::move(call));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return read_roster(answer->body);
}

asio::awaitable<ServerResult<std::uint64_t>> revoke_device(HttpServerApi api, std::string account_id,
                                                            std::string device_id,
                                                            server_contract::Revocation revocation) {
  // Segments are listed in the order of the placeholders, account before device. Both are strings,
  // so swapping them would compile and address the wrong resource.
  auto path = fill_path("/api/v1/accounts/{}/devices/{}/revoke", {account_id, device_id});
  if (!path) co_return std::unexpected(std::move(path.error()));
  auto answer = co_await post_body(std::move(api), std::move(*path), body_of(revocation));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return read_roster_version(answer->body);
}

}  // namespace pn::server_api::ops

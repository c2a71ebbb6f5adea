/*
 * Carries out the handle, one-time code and account deletion requests. Most operations build a
 * JSON body and pass it to post_built, which sends it unsigned at the header level and drops the
 * 2xx body; where a signature is needed it is a member of the body. resolve_handle and
 * delete_account send for themselves because they read the answer. Deleting an account, changing
 * the primary handle and removing a handle each have a matching request for a code, told apart by
 * its purpose string.
 */
#include "wires/server_api/ops_directory.hpp"

#include <fmt/format.h>

#include "wires/server_api/lenient.hpp"
#include "wires/server_api/ops_account.hpp"

namespace pn::server_api::ops {

namespace asio = boost::asio;

namespace {

// The path is only a view held across suspension, so its text must outlive the coroutine; the
// callers here pass string literals. No segments are given, so the path must hold no placeholder.
asio::awaitable<ServerResult<void>> post_built(HttpServerApi api, std::string_view path, nlohmann::json body) {
  auto call = lenient::make_call(Method::Post, path, {}, std::nullopt, std::move(body));
  if (!call) co_return std::unexpected(std::move(call.error()));
  co_return co_await lenient::call_nothing(std::move(api), std::move(*call));
}

// Shared body for the code requests that carry a signature. The callers use the same endpoint, so
// purpose alone says what the code is for.
nlohmann::json otp_request(std::string handle, std::string account_id, std::string sig, std::string_view purpose) {
  return nlohmann::json{{"account_id", std::move(account_id)}, {"handle", std::move(handle)},
                        {"purpose", std::string(purpose)}, {"sig", std::move(sig)}};
}

std::string trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  // Blank text must leave here, since the length computed below is meaningless without a first and
  // last character.
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(first, last - first + 1));
}

}  // namespace

// Encodes byte by byte in the form style, so a character outside ASCII becomes several escapes.
// For example "a b+c@d" becomes "a+b%2Bc%40d": a real plus has to be escaped because a bare one
// stands for a space.
std::string form_encode(std::string_view value) {
  std::string out;
  for (char ch : value) {
    // Without the unsigned cast, bytes above 127 could be negative and would not format as two hex
    // digits.
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
                       c == '-' || c == '.' || c == '_';
    if (plain) out += ch;
    else if (c == ' ') out += '+';
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

ServerResult<DeletionReceipt> read_deletion(std::string_view body) {
  auto r = http::decode_answer<DeletionResp>(body);
  if (!r) return std::unexpected(std::move(r.error()));
  DeletionReceipt out{std::move(r->receipt_id), r->deleted_at, {}};
  // This is a view into the decoded record, so r must stay alive and its tables_purged unmoved
  // until the loop ends. Moving receipt_id above does not touch it.
  std::string_view rest = r->tables_purged;
  while (true) {
    const auto comma = rest.find(',');
    // Without a comma, substr(0, npos) takes all that is left. Blank pieces are dropped, so "a,
    // b,,c" gives "a", "b" and "c", and an empty text gives an empty list.
    std::string piece = trimmed(rest.substr(0, comma));
    if (!piece.empty()) out.tables_purged.push_back(std::move(piece));
    // Must come before the prefix is removed: npos + 1 wraps to 0, so nothing would be removed and
    // the loop would never end.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

asio::awaitable<ServerResult<void>> request_handle_otp(HttpServerApi api, std::string handle) {
  // This request names neither account nor signature, which is why it does not use otp_request.
  nlohmann::json body{{"handle", std::move(handle)}, {"purpose", "verify"}};
  co_return co_await post_built(std::move(api), "/api/v1/otp/request", std::move(body));
}

asio::awaitable<ServerResult<void>> verify_handle_otp(HttpServerApi api, std::string handle, std::string code,
                                                      std::string account_id, std::string sig) {
  nlohmann::json body{{"account_id", std::move(account_id)}, {"code", std::move(code)}, {"handle", std::move(handle)},
                      {"sig", std::move(sig)}};
  co_return co_await post_built(std::move(api), "/api/v1/otp/verify", std::move(body));
}

asio::awaitable<ServerResult<std::string>> resolve_handle(HttpServerApi api, std::string handle,
                                                          SignedHeaders headers) {
  http::Call call;
  call.method = Method::Get;
  // The handle goes into a query, so it is encoded here; a raw "&" or "#" in it would cut the
  // value short. The answer has the same shape as the one for account creation, hence the shared
  // reader.
  call.path = "/api/v1/directory/resolve?handle=" + form_encode(handle);
  call.signed_headers = std::move(headers);
  auto answer = co_await http::send(std::move(api), std::move(call));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return read_account_resp(answer->body);
}

asio::awaitable<ServerResult<void>> request_delete_account_otp(HttpServerApi api, std::string handle,
                                                               std::string account_id, std::string sig) {
  co_return co_await post_built(std::move(api), "/api/v1/otp/request",
                                otp_request(std::move(handle), std::move(account_id), std::move(sig), "delete_account"));
}

// The body is passed on as the caller built it, with no check here. A 2xx answer must decode as a
// deletion record, otherwise the caller gets Decode even though the server answered with success.
asio::awaitable<ServerResult<DeletionReceipt>> delete_account(HttpServerApi api, std::string account_id,
                                                              nlohmann::json body) {
  auto call =
      lenient::make_call(Method::Post, "/api/v1/accounts/{}/delete", {account_id}, std::nullopt, std::move(body));
  if (!call) co_return std::unexpected(std::move(call.error()));
  auto answer = co_await http::send(std::move(api), std::move(*call));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return read_deletion(answer->body);
}

asio::awaitable<ServerResult<void>> set_primary_handle(HttpServerApi api, std::string handle, std::string account_id,
                                                       std::string code, std::string sig, std::int64_t ts) {
  // The order of members written here does not matter, because nlohmann::json keeps object keys
  // sorted. ts is sent as a number, not as text.
  nlohmann::json body{{"account_id", std::move(account_id)}, {"code", std::move(code)}, {"handle", std::move(handle)},
                      {"sig", std::move(sig)}, {"ts", ts}};
  co_return co_await post_built(std::move(api), "/api/v1/directory/primary", std::move(body));
}

asio::awaitable<ServerResult<void>> request_change_primary_otp(HttpServerApi api, std::string handle,
                                                               std::string account_id, std::string sig) {
  co_return co_await post_built(std::move(api), "/api/v1/otp/request",
                                otp_request(std::move(handle), std::move(account_id), std::move(sig), "change_primary"));
}

asio::awaitable<ServerResult<void>> request_remove_handle_otp(HttpServerApi api, std::string handle,
                                                              std::string account_id, std::string sig) {
  co_return co_await post_built(std::move(api), "/api/v1/otp/request",
                                otp_request(std::move(handle), std::move(account_id), std::move(sig), "remove_handle"));
}

asio::awaitable<ServerResult<void>> remove_handle(HttpServerApi api, std::string handle, std::string code,
                                                  std::string account_id, std::string sig) {
  // The same four members as in verify_handle_otp; only the path decides whether the handle is
  // verified or removed.
  nlohmann::json body{{"account_id", std::move(account_id)}, {"code", std::move(code)}, {"handle", std::move(handle)},
                      {"sig", std::move(sig)}};
  co_return co_await post_built(std::move(api), "/api/v1/directory/remove", std::move(body));
}

}  // namespace pn::server_api::ops

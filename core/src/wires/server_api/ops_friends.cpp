/*
 * Sends the friend, block and username requests through three private helpers, one for each kind
 * of call. post_doc sends a JSON body without signed headers, delete_signed puts an id into the
 * path, and get_signed fetches a document; the last two take signed headers and no body. The
 * public coroutines mostly pick a path and hand over their arguments, and the two list calls pass
 * the fetched document to a reader that needs no network.
 */
#include "wires/server_api/ops_friends.hpp"

#include "wires/server_api/lenient.hpp"

namespace pn::server_api::ops {

namespace asio = boost::asio;
using lenient::Json;

namespace {

// path is only a view held in the coroutine frame, so its text must outlive the whole await. The
// callers here pass string literals, which do; a path built at run time would need an owning
// string.
asio::awaitable<ServerResult<void>> post_doc(HttpServerApi api, std::string_view path, nlohmann::json body) {
  auto call = lenient::make_call(Method::Post, path, {}, std::nullopt, std::move(body));
  if (!call) co_return std::unexpected(std::move(call.error()));
  co_return co_await lenient::call_nothing(std::move(api), std::move(*call));
}

asio::awaitable<ServerResult<void>> delete_signed(HttpServerApi api, std::string_view pattern, std::string id,
                                                  SignedHeaders headers) {
  auto call = lenient::make_call(Method::Delete, pattern, {id}, std::move(headers), std::nullopt);
  if (!call) co_return std::unexpected(std::move(call.error()));
  co_return co_await lenient::call_nothing(std::move(api), std::move(*call));
}

// Returns the document by value, so the list calls own it while their reader walks it.
asio::awaitable<ServerResult<Json>> get_signed(HttpServerApi api, std::string_view path, SignedHeaders headers) {
  auto call = lenient::make_call(Method::Get, path, {}, std::move(headers), std::nullopt);
  if (!call) co_return std::unexpected(std::move(call.error()));
  co_return co_await lenient::call_document(std::move(api), std::move(*call));
}

}  // namespace

// Accepts two element shapes, a bare account string or an object with a string account. For ["a1",
// {"account": "b2", "username": "bo"}, {"username": "x"}] the result is a1 with an empty username
// and b2 with bo; the third element has no account and is dropped. Order and duplicates are kept.
std::vector<FriendEntry> read_friends(const Json& answer) {
  std::vector<FriendEntry> out;
  for (const auto& e : lenient::elements(answer, "friends")) {
    if (e.is_string()) {
      out.push_back({e.get<std::string>(), {}});
      continue;
    }
    const Json* account = lenient::member(e, "account");
    if (account && account->is_string()) out.push_back({account->get<std::string>(), lenient::text(e, "username")});
  }
  return out;
}

// Unlike read_friends, this skips no element: each one gives an entry, even when its fields can't
// be read.
std::vector<FriendRequestEntry> read_friend_requests(const Json& answer) {
  std::vector<FriendRequestEntry> out;
  for (const auto& e : lenient::elements(answer, "requests")) {
    FriendRequestEntry r;
    r.from_account = lenient::text(e, "from_account");
    const Json* handle = lenient::member(e, "from_handle");
    // from_username is read only when from_handle is missing or not a string. An empty from_handle
    // string counts as present and is kept.
    r.from_handle = handle && handle->is_string() ? handle->get<std::string>() : lenient::text(e, "from_username");
    r.created_at = lenient::integer(e, "created_at");
    out.push_back(std::move(r));
  }
  return out;
}

asio::awaitable<ServerResult<void>> claim_username(HttpServerApi api, std::string username, std::string account_id,
                                                   std::string sig) {
  // The name goes out under the key handle, not username. nlohmann builds an object from this list
  // because each inner pair starts with a string.
  nlohmann::json body{{"account_id", std::move(account_id)}, {"handle", std::move(username)}, {"sig", std::move(sig)}};
  co_return co_await post_doc(std::move(api), "/api/v1/username/claim", std::move(body));
}

asio::awaitable<ServerResult<void>> send_friend_request(HttpServerApi api, nlohmann::json body) {
  co_return co_await post_doc(std::move(api), "/api/v1/friends/request", std::move(body));
}

asio::awaitable<ServerResult<std::vector<FriendRequestEntry>>> list_friend_requests(HttpServerApi api,
                                                                                    SignedHeaders headers) {
  auto doc = co_await get_signed(std::move(api), "/api/v1/friends/requests", std::move(headers));
  if (!doc) co_return std::unexpected(std::move(doc.error()));
  co_return read_friend_requests(*doc);
}

asio::awaitable<ServerResult<void>> respond_friend_request(HttpServerApi api, nlohmann::json body) {
  co_return co_await post_doc(std::move(api), "/api/v1/friends/respond", std::move(body));
}

asio::awaitable<ServerResult<std::vector<FriendEntry>>> list_friends(HttpServerApi api, SignedHeaders headers) {
  auto doc = co_await get_signed(std::move(api), "/api/v1/friends", std::move(headers));
  if (!doc) co_return std::unexpected(std::move(doc.error()));
  co_return read_friends(*doc);
}

asio::awaitable<ServerResult<void>> remove_friend(HttpServerApi api, std::string account_id, SignedHeaders headers) {
  co_return co_await delete_signed(std::move(api), "/api/v1/friends/{}", std::move(account_id), std::move(headers));
}

asio::awaitable<ServerResult<void>> block_account(HttpServerApi api, nlohmann::json body) {
  co_return co_await post_doc(std::move(api), "/api/v1/blocks", std::move(body));
}

asio::awaitable<ServerResult<void>> unblock_account(HttpServerApi api, std::string account_id, SignedHeaders headers) {
  co_return co_await delete_signed(std::move(api), "/api/v1/blocks/{}", std::move(account_id), std::move(headers));
}

}  // namespace pn::server_api::ops

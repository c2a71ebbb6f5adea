#pragma once
// The social graph's operations: the username claim, friend requests,
// friends, blocks. The friends service builds and signs the request bodies
// (the claim's account signature included); the lists are read leniently.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "wires/server_api/http.hpp"

namespace pn::server_api {

struct FriendEntry {
  std::string account;
  std::string username;
};
struct FriendRequestEntry {
  std::string from_account;
  std::string from_handle;
  std::int64_t created_at = 0;
};

namespace ops {

// {"account_id", "handle", "sig"}, the claim signed by the account key.
boost::asio::awaitable<ServerResult<void>> claim_username(HttpServerApi api, std::string username,
                                                          std::string account_id, std::string sig);
boost::asio::awaitable<ServerResult<void>> send_friend_request(HttpServerApi api, nlohmann::json body);
boost::asio::awaitable<ServerResult<std::vector<FriendRequestEntry>>> list_friend_requests(HttpServerApi api,
                                                                                           SignedHeaders headers);
boost::asio::awaitable<ServerResult<void>> respond_friend_request(HttpServerApi api, nlohmann::json body);
boost::asio::awaitable<ServerResult<std::vector<FriendEntry>>> list_friends(HttpServerApi api, SignedHeaders headers);
boost::asio::awaitable<ServerResult<void>> remove_friend(HttpServerApi api, std::string account_id,
                                                         SignedHeaders headers);
boost::asio::awaitable<ServerResult<void>> block_account(HttpServerApi api, nlohmann::json body);
boost::asio::awaitable<ServerResult<void>> unblock_account(HttpServerApi api, std::string account_id,
                                                           SignedHeaders headers);

std::vector<FriendEntry> read_friends(const nlohmann::ordered_json& answer);
std::vector<FriendRequestEntry> read_friend_requests(const nlohmann::ordered_json& answer);

}  // namespace ops
}  // namespace pn::server_api

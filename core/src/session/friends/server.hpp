#pragma once
// The account server's friend operations as the friends service calls
// them: each sends what the service built and signed through the
// self-healing client, whose segment check refuses an id that cannot be a
// path segment before anything is signed or sent.

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "domain/pn_error.hpp"
#include "wires/server_api/http.hpp"
#include "wires/server_api/ops_friend_keys.hpp"
#include "wires/server_api/ops_friends.hpp"

namespace pn::friends {

class FriendsApi {
 public:
  template <class T>
  using Answer = boost::asio::awaitable<server_api::ServerResult<T>>;

  virtual ~FriendsApi() = default;
  // The directory's account id for a handle.
  virtual Answer<std::string> resolve_handle(std::string handle, server_api::SignedHeaders headers) = 0;
  virtual Answer<void> send_friend_request(nlohmann::json body) = 0;
  virtual Answer<std::vector<server_api::FriendRequestEntry>> list_friend_requests(
      server_api::SignedHeaders headers) = 0;
  virtual Answer<void> respond_friend_request(nlohmann::json body) = 0;
  virtual Answer<std::vector<server_api::FriendEntry>> list_friends(server_api::SignedHeaders headers) = 0;
  virtual Answer<void> remove_friend(std::string account_id, server_api::SignedHeaders headers) = 0;
  virtual Answer<void> block_account(nlohmann::json body) = 0;
  virtual Answer<void> unblock_account(std::string account_id, server_api::SignedHeaders headers) = 0;
  virtual Answer<server_api::KeysResp> get_friend_keys(std::string account_id, server_api::SignedHeaders headers) = 0;
  virtual Answer<void> put_friend_device_acl(std::string account_id, nlohmann::json body) = 0;
  virtual Answer<std::vector<std::string>> get_friend_device_acl(std::string account_id,
                                                                 server_api::SignedHeaders headers) = 0;
};

// Where each verb gets its client: a fresh one per call, or why there is none.
class FriendsServer {
 public:
  virtual ~FriendsServer() = default;
  virtual Result<std::shared_ptr<FriendsApi>> client() = 0;
};

}  // namespace pn::friends

namespace pn::account_server {
class ServerClients;
}

namespace pn::friends {

// The friend operations over the account server's self-healing clients.
std::shared_ptr<FriendsServer> healing_friends_server(std::shared_ptr<account_server::ServerClients> clients);

}  // namespace pn::friends

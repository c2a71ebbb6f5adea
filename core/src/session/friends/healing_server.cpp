// The friend operations over the account server's self-healing clients,
// one client per call.
#include "session/account_server/clients.hpp"
#include "services/account_link/server_heal.hpp"
#include "session/friends/server.hpp"

namespace pn::friends {

namespace {

// Adapts one HealingServerApi to the FriendsApi interface. Each method moves its arguments on and
// returns the client's answer untouched, so any healing happens inside the wrapped client and this
// layer neither retries nor rewrites an error. The client is moved in and held by value, so each
// adapter owns its own.
class HealingFriendsApi final : public FriendsApi {
 public:
  explicit HealingFriendsApi(HealingServerApi api) : api_(std::move(api)) {}

  Answer<std::string> resolve_handle(std::string handle, server_api::SignedHeaders headers) override {
    return api_.resolve_handle(std::move(handle), std::move(headers));
  }
  // Takes no SignedHeaders, like the other methods that are given a JSON body: nothing is added
  // here, so the caller must hand over the body complete.
  Answer<void> send_friend_request(nlohmann::json body) override { return api_.send_friend_request(std::move(body)); }
  Answer<std::vector<server_api::FriendRequestEntry>> list_friend_requests(server_api::SignedHeaders headers) override {
    return api_.list_friend_requests(std::move(headers));
  }
  Answer<void> respond_friend_request(nlohmann::json body) override {
    return api_.respond_friend_request(std::move(body));
  }
  Answer<std::vector<server_api::FriendEntry>> list_friends(server_api::SignedHeaders headers) override {
    return api_.list_friends(std::move(headers));
  }
  Answer<void> remove_friend(std::string account_id, server_api::SignedHeaders headers) override {
    return api_.remove_friend(std::move(account_id), std::move(headers));
  }
  Answer<void> block_account(nlohmann::json body) override { return api_.block_account(std::move(body)); }
  Answer<void> unblock_account(std::string account_id, server_api::SignedHeaders headers) override {
    return api_.unblock_account(std::move(account_id), std::move(headers));
  }
  Answer<server_api::KeysResp> get_friend_keys(std::string account_id, server_api::SignedHeaders headers) override {
    return api_.get_friend_keys(std::move(account_id), std::move(headers));
  }
  Answer<void> put_friend_device_acl(std::string account_id, nlohmann::json body) override {
    return api_.put_friend_device_acl(std::move(account_id), std::move(body));
  }
  Answer<std::vector<std::string>> get_friend_device_acl(std::string account_id,
                                                         server_api::SignedHeaders headers) override {
    return api_.get_friend_device_acl(std::move(account_id), std::move(headers));
  }

 private:
  HealingServerApi api_;
};

class HealingFriendsServer final : public FriendsServer {
 public:
  explicit HealingFriendsServer(std::shared_ptr<account_server::ServerClients> clients) : clients_(std::move(clients)) {}
  // Asks for a client on every call and keeps none of them. When there is none to be had, the
  // error is passed on before an adapter is built, so a successful result always holds a non-null
  // FriendsApi.
  Result<std::shared_ptr<FriendsApi>> client() override {
    auto c = clients_->client();
    if (!c) return fail(c.error());
    return std::make_shared<HealingFriendsApi>(std::move(*c));
  }

 private:
  // Shared ownership keeps the source of clients alive for as long as this server exists. client()
  // dereferences it without a check, so it must not be null.
  const std::shared_ptr<account_server::ServerClients> clients_;
};

}  // namespace

std::shared_ptr<FriendsServer> healing_friends_server(std::shared_ptr<account_server::ServerClients> clients) {
  return std::make_shared<HealingFriendsServer>(std::move(clients));
}

}  // namespace pn::friends

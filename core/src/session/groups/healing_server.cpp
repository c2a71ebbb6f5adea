// The group operations over the account server's self-healing clients,
// one client per call.
#include "session/account_server/clients.hpp"
#include "services/account_link/server_heal.hpp"
#include "session/groups/server.hpp"

namespace pn::groups {

namespace {

class HealingGroupsApi final : public GroupsApi {
 public:
  explicit HealingGroupsApi(HealingServerApi api) : api_(std::move(api)) {}

  Answer<std::vector<server_api::GroupEntry>> list_groups(server_api::SignedHeaders headers) override {
    return api_.list_groups(std::move(headers));
  }
  Answer<server_api::GroupEntry> create_group(nlohmann::json body) override {
    return api_.create_group(std::move(body));
  }
  Answer<void> update_group(std::string group_id, nlohmann::json body) override {
    return api_.update_group(std::move(group_id), std::move(body));
  }
  Answer<void> delete_group(std::string group_id, server_api::SignedHeaders headers) override {
    return api_.delete_group(std::move(group_id), std::move(headers));
  }
  Answer<void> add_group_member(std::string group_id, nlohmann::json body) override {
    return api_.add_group_member(std::move(group_id), std::move(body));
  }
  Answer<void> remove_group_member(std::string group_id, std::string account_id,
                                   server_api::SignedHeaders headers) override {
    return api_.remove_group_member(std::move(group_id), std::move(account_id), std::move(headers));
  }

 private:
  HealingServerApi api_;
};

class HealingGroupsServer final : public GroupsServer {
 public:
  explicit HealingGroupsServer(std::shared_ptr<account_server::ServerClients> clients) : clients_(std::move(clients)) {}
  Result<std::shared_ptr<GroupsApi>> client() override {
    auto c = clients_->client();
    if (!c) return fail(c.error());
    return std::make_shared<HealingGroupsApi>(std::move(*c));
  }

 private:
  const std::shared_ptr<account_server::ServerClients> clients_;
};

}  // namespace

std::shared_ptr<GroupsServer> healing_groups_server(std::shared_ptr<account_server::ServerClients> clients) {
  return std::make_shared<HealingGroupsServer>(std::move(clients));
}

}  // namespace pn::groups

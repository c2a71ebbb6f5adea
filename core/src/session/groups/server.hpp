#pragma once
// The account server's group operations as the groups service calls them,
// through the self-healing client: the service builds and signs every body
// and header set.

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "domain/pn_error.hpp"
#include "wires/server_api/http.hpp"
#include "wires/server_api/ops_groups.hpp"

namespace pn::account_server {
class ServerClients;
}

namespace pn::groups {

class GroupsApi {
 public:
  template <class T>
  using Answer = boost::asio::awaitable<server_api::ServerResult<T>>;

  virtual ~GroupsApi() = default;
  virtual Answer<std::vector<server_api::GroupEntry>> list_groups(server_api::SignedHeaders headers) = 0;
  virtual Answer<server_api::GroupEntry> create_group(nlohmann::json body) = 0;
  virtual Answer<void> update_group(std::string group_id, nlohmann::json body) = 0;
  virtual Answer<void> delete_group(std::string group_id, server_api::SignedHeaders headers) = 0;
  virtual Answer<void> add_group_member(std::string group_id, nlohmann::json body) = 0;
  virtual Answer<void> remove_group_member(std::string group_id, std::string account_id,
                                           server_api::SignedHeaders headers) = 0;
};

// Where each verb gets its client: a fresh one per call, or why there is none.
class GroupsServer {
 public:
  virtual ~GroupsServer() = default;
  virtual Result<std::shared_ptr<GroupsApi>> client() = 0;
};

// The group operations over the account server's self-healing clients.
std::shared_ptr<GroupsServer> healing_groups_server(std::shared_ptr<account_server::ServerClients> clients);

}  // namespace pn::groups

#pragma once
// The group operations: list this account's groups, create, rename and
// delete one, add and remove a member. The caller builds and signs every
// body and header set; the answers are read leniently.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "wires/server_api/http.hpp"

namespace pn::server_api {

struct GroupEntry {
  std::string group_id;
  std::string name;
  std::string owner;
  std::int64_t created_at = 0;
  std::vector<std::string> members;
};

namespace ops {

boost::asio::awaitable<ServerResult<std::vector<GroupEntry>>> list_groups(HttpServerApi api, SignedHeaders headers);
boost::asio::awaitable<ServerResult<GroupEntry>> create_group(HttpServerApi api, nlohmann::json body);
boost::asio::awaitable<ServerResult<void>> update_group(HttpServerApi api, std::string group_id, nlohmann::json body);
boost::asio::awaitable<ServerResult<void>> delete_group(HttpServerApi api, std::string group_id,
                                                        SignedHeaders headers);
boost::asio::awaitable<ServerResult<void>> add_group_member(HttpServerApi api, std::string group_id,
                                                            nlohmann::json body);
boost::asio::awaitable<ServerResult<void>> remove_group_member(HttpServerApi api, std::string group_id,
                                                               std::string account_id, SignedHeaders headers);

// An object with a non-empty string `group_id`, else nothing.
std::optional<GroupEntry> read_group_entry(const nlohmann::ordered_json& value);
std::vector<GroupEntry> read_group_list(const nlohmann::ordered_json& answer);

}  // namespace ops
}  // namespace pn::server_api

/*
 * Lists, creates, changes and deletes groups and their members over HTTP. Reads and deletes pass
 * signed headers and no body, while creates and updates pass a JSON body and no headers. One entry
 * reader serves both the list and the create answer, but they treat an unusable entry differently:
 * the list leaves it out, the create call reports an error.
 */
#include "wires/server_api/ops_groups.hpp"

#include "wires/server_api/lenient.hpp"

namespace pn::server_api::ops {

namespace asio = boost::asio;
using lenient::Json;

// Only group_id decides whether there is an entry. The other fields are read leniently, and a
// members list that can't be read becomes an empty one, the same as a group without members.
std::optional<GroupEntry> read_group_entry(const Json& value) {
  const Json* id = lenient::member(value, "group_id");
  // The order of the tests matters: is_string has to pass before get_ref, which throws on any
  // other JSON type. get_ref looks at the string without copying it.
  if (!id || !id->is_string() || id->get_ref<const std::string&>().empty()) return std::nullopt;
  return GroupEntry{id->get<std::string>(), lenient::text(value, "name"), lenient::text(value, "owner"),
                    lenient::integer(value, "created_at"),
                    lenient::strings(value, "members").value_or(std::vector<std::string>{})};
}

std::vector<GroupEntry> read_group_list(const Json& answer) {
  std::vector<GroupEntry> out;
  // One bad element doesn't fail the list: of {"group_id": "g1"}, {"group_id": ""} and
  // {"group_id": 7}, only g1 is returned.
  for (const auto& e : lenient::elements(answer, "groups"))
    if (auto g = read_group_entry(e)) out.push_back(std::move(*g));
  return out;
}

asio::awaitable<ServerResult<std::vector<GroupEntry>>> list_groups(HttpServerApi api, SignedHeaders headers) {
  auto call = lenient::make_call(Method::Get, "/api/v1/groups", {}, std::move(headers), std::nullopt);
  if (!call) co_return std::unexpected(std::move(call.error()));
  auto doc = co_await lenient::call_document(std::move(api), std::move(*call));
  if (!doc) co_return std::unexpected(std::move(doc.error()));
  co_return read_group_list(*doc);
}

asio::awaitable<ServerResult<GroupEntry>> create_group(HttpServerApi api, nlohmann::json body) {
  auto call = lenient::make_call(Method::Post, "/api/v1/groups", {}, std::nullopt, std::move(body));
  if (!call) co_return std::unexpected(std::move(call.error()));
  auto doc = co_await lenient::call_document(std::move(api), std::move(*call));
  if (!doc) co_return std::unexpected(std::move(doc.error()));
  auto entry = read_group_entry(*doc);
  // The server has already answered the POST at this point, so this Decode error doesn't prove
  // that no group was created. A blind retry could create a second one.
  if (!entry) co_return std::unexpected(ServerApiError::of(ServerApiError::Kind::Decode, "group create: no group_id"));
  co_return std::move(*entry);
}

// Success carries no value, so a caller that needs the group's new state has to list the groups
// again.
asio::awaitable<ServerResult<void>> update_group(HttpServerApi api, std::string group_id, nlohmann::json body) {
  auto call = lenient::make_call(Method::Put, "/api/v1/groups/{}", {group_id}, std::nullopt, std::move(body));
  if (!call) co_return std::unexpected(std::move(call.error()));
  co_return co_await lenient::call_nothing(std::move(api), std::move(*call));
}

asio::awaitable<ServerResult<void>> delete_group(HttpServerApi api, std::string group_id, SignedHeaders headers) {
  auto call = lenient::make_call(Method::Delete, "/api/v1/groups/{}", {group_id}, std::move(headers), std::nullopt);
  if (!call) co_return std::unexpected(std::move(call.error()));
  co_return co_await lenient::call_nothing(std::move(api), std::move(*call));
}

asio::awaitable<ServerResult<void>> add_group_member(HttpServerApi api, std::string group_id, nlohmann::json body) {
  auto call =
      lenient::make_call(Method::Post, "/api/v1/groups/{}/members", {group_id}, std::nullopt, std::move(body));
  if (!call) co_return std::unexpected(std::move(call.error()));
  co_return co_await lenient::call_nothing(std::move(api), std::move(*call));
}

asio::awaitable<ServerResult<void>> remove_group_member(HttpServerApi api, std::string group_id,
                                                        std::string account_id, SignedHeaders headers) {
  // The ids fill the two placeholders in order: group g1 and account a7 give
  // /api/v1/groups/g1/members/a7. Both are strings, so swapping them would still compile.
  auto call = lenient::make_call(Method::Delete, "/api/v1/groups/{}/members/{}", {group_id, account_id},
                                 std::move(headers), std::nullopt);
  if (!call) co_return std::unexpected(std::move(call.error()));
  co_return co_await lenient::call_nothing(std::move(api), std::move(*call));
}

}  // namespace pn::server_api::ops

#pragma once
// What the groups service does to the group store, without any I/O: a
// record's JSON form, reading and writing one group field, the merge of
// the server's list, the member check and the group batch reference.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/pn_error.hpp"
#include "domain/crypto/primitives.hpp"
#include "services/groups/group_store.hpp"
#include "wires/server_api/ops_groups.hpp"
#include "wires/server_api/server_api_error.hpp"

namespace pn::groups {

inline constexpr std::size_t kMaxGroupMembers = 128;
// A refresh adds no group new to this device while this many are live.
inline constexpr std::size_t kMaxLiveGroups = 128;

// The error value of the groups service.
struct GroupError {
  enum class Kind : std::uint8_t { ServerApi, NotFound, NotAFriend, TooManyMembers };
  Kind kind = Kind::ServerApi;
  ServerApiError server;  // with ServerApi
  std::string subject;    // the group id or account id
  std::size_t limit = 0;  // with TooManyMembers

  static GroupError of_server(ServerApiError e) { return {Kind::ServerApi, std::move(e), {}, 0}; }
  static GroupError not_found(std::string id) { return {Kind::NotFound, {}, std::move(id), 0}; }
  static GroupError not_a_friend(std::string id) { return {Kind::NotAFriend, {}, std::move(id), 0}; }
  static GroupError too_many_members(std::size_t limit) { return {Kind::TooManyMembers, {}, {}, limit}; }

  std::string display() const;
  PnError to_pn_error() const;
};

// The value of a "group." field: the five members in key order.
nlohmann::ordered_json to_json(const GroupRecord& record);

// The live group under "group." + id; none when missing, undecodable or removed.
std::optional<GroupRecord> lookup_group_field(const std::map<std::string, VersionedField>& fields,
                                              std::string_view id);
// Every live group in key order.
std::vector<GroupRecord> list_live_groups(const GroupStore& store);
// Writes the field at the next revision (1 when new) and marks it dirty.
void set_group_field(GroupStore& store, std::string_view id, nlohmann::ordered_json value, std::int64_t ts,
                     const std::string& writer);

// Merges the server's list into the store, every write stamped with `ts`
// and `writer`: groups new to this device (while fewer than 128 are live)
// and those whose server copy differs are written, live groups the server
// no longer lists become tombstones. True when the store changed.
bool merge_server_groups(GroupStore& store, const std::vector<server_api::GroupEntry>& server, std::int64_t ts,
                         const std::string& writer);

// The requested members in first-seen order: those already in the group
// pass, every other one must be a friend (the first that is not stops the
// check); more than 128 fail after the walk.
std::variant<std::vector<std::string>, GroupError> validate_members(
    const std::vector<std::string>& requested, const std::vector<std::string>& already,
    const std::function<bool(const std::string&)>& is_friend);

// Exactly 32 or 16 characters of lowercase hexadecimal.
bool valid_batch_group_id(std::string_view id);
// "g:" + id + ":" + 16 lowercase hex digits of 8 random bytes.
Result<std::string> make_batch_ref(std::string_view group_id, crypto::RandomSource& random);

}  // namespace pn::groups

#pragma once
// Small routines that one service each uses: the first STUN address, synced
// groups not held locally, one peer's transfer history, and the newest
// change in a directory tree.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/record/stores.hpp"
#include "ports/storage_listing.hpp"

namespace pn {

// Of the configured ICE server addresses, in order, the first longer than 4
// characters that begins with "stun:".
std::optional<std::string> first_stun_address(std::span<const std::string> ice_servers);

inline constexpr std::string_view kGroupFieldPrefix = "group.";

// The groups of the synced fields (ascending key order) that are not in the
// local group map: each field whose key begins with "group." decodes, with
// `decode(id, field)` giving an optional group, as the group whose id is the
// rest of the key. Undecodable fields, groups marked removed (`removed`
// member) and ids the local map holds are skipped.
template <class Group, class LocalMap, class Decode>
std::vector<Group> synced_groups_not_held(const std::map<std::string, VersionedField>& synced, const LocalMap& local,
                                          Decode decode) {
  std::vector<Group> out;
  for (auto it = synced.lower_bound(std::string(kGroupFieldPrefix)); it != synced.end(); ++it) {
    const std::string& key = it->first;
    if (!key.starts_with(kGroupFieldPrefix)) break;
    const std::string id = key.substr(kGroupFieldPrefix.size());
    std::optional<Group> group = decode(std::string_view(id), it->second);
    if (!group || group->removed) continue;
    if (local.contains(id)) continue;
    out.push_back(std::move(*group));
  }
  return out;
}

// Copies of the rows whose `peer_device_id` equals the given id byte for
// byte, in store order; every row when no id is given (an empty id is an id).
template <class Row>
std::vector<Row> transfer_history_of_peer(const std::vector<Row>& rows, std::optional<std::string_view> peer_id) {
  std::vector<Row> out;
  for (const auto& row : rows) {
    if (!peer_id || row.peer_device_id == *peer_id) out.push_back(row);
  }
  return out;
}

// The newest modification time under an entry: its own when the budget is 0
// or it is not a directory; otherwise the largest of its own and its
// children's with the budget less one. A listing that fails counts as the
// entry's own time.
std::int64_t newest_change(StorageLister& storage, const StorageEntry& entry, std::uint32_t depth_budget);

}  // namespace pn

#pragma once
// The group store (groups.json): one synced "group." field per group. The
// groups service owns its changes; the session loads it at open.

#include <map>
#include <set>
#include <string>
#include <string_view>

#include "domain/record/stores.hpp"

namespace pn {

inline constexpr std::string_view kGroupsFile = "groups.json";

struct GroupStore {
  std::map<std::string, VersionedField> fields;  // "group." + group id
  std::string owner_account;
  std::set<std::string> dirty;  // not persisted
  friend bool operator==(const GroupStore&, const GroupStore&) = default;
};

}  // namespace pn

namespace pn::record {

template <>
struct Describe<GroupStore> {
  static constexpr auto record = make_record<GroupStore>(
      "GroupStore", required("fields", &GroupStore::fields), defaulted("owner_account", &GroupStore::owner_account));
};

}  // namespace pn::record

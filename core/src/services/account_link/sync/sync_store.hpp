#pragma once
// One pass's view of the synced fields: what it pushes (dirty), the merged
// fields, and the names the server held at the last pull. Built fresh for
// each pass; nothing of it is stored.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/record/stores.hpp"

namespace pn {

namespace versioned_field {

// The greater of (rev unsigned, ts signed, writer bytewise) wins; a complete
// tie keeps `local`. The winner is copied whole.
const VersionedField& merge(const VersionedField& local, const VersionedField& incoming);

}  // namespace versioned_field

// Largest revision jump a pulled field may make over the local one.
inline constexpr std::uint64_t kSyncRevJumpCap = 1'000'000;

// Whether an incoming revision stays within the jump cap over the held one
// (over 0 for a new name), saturating.
bool within_rev_jump(const VersionedField* held, std::uint64_t incoming_rev);

struct SyncStore {
  std::map<std::string, VersionedField> fields;
  std::set<std::string> dirty;
  std::set<std::string> server_keys;

  void upsert_merged(const std::string& name, const VersionedField& field);
  void set_bumped(const std::string& name, nlohmann::ordered_json value, std::int64_t ts, std::string writer);
  std::vector<std::pair<std::string, VersionedField>> entries_with_prefix(std::string_view prefix) const;
};

}  // namespace pn

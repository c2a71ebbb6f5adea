#pragma once
// The group store (groups.json): one synced "group." field per group, with
// plaintext group records. The groups service and the field sync change it
// under "group store lock"; every write of the file goes through
// GroupStoreCell::persist, which keeps the writes in the order of their copies.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "domain/named_mutex.hpp"
#include "domain/pn_error.hpp"
#include "domain/record/stores.hpp"
#include "domain/routines/small_routines.hpp"  // kGroupFieldPrefix
#include "ports/storage_backend.hpp"

namespace pn {

inline constexpr std::string_view kGroupsFile = "groups.json";
// Fields the store holds before a new synced group is refused.
inline constexpr std::size_t kGroupFieldCap = 128;

struct GroupStore {
  std::map<std::string, VersionedField> fields;  // "group." + group id
  std::string owner_account;
  std::set<std::string> dirty;  // not persisted
  friend bool operator==(const GroupStore&, const GroupStore&) = default;
};

namespace text {
// The largest length of at most `max` bytes that does not split a UTF-8 character.
std::size_t floor_to_char_boundary(std::string_view s, std::size_t max);
}  // namespace text

struct GroupRecord {
  std::string id;
  std::string name;  // at most 256 bytes
  std::vector<std::string> members;  // at most 128, each 1 to 128 bytes
  std::string owner;  // at most 128 bytes
  std::int64_t created_at = 0;
  bool removed = false;

  // None when the value is not an object; every object gives a record.
  static std::optional<GroupRecord> from_value(std::string_view id, const nlohmann::ordered_json& value);
};

// Merges pulled plaintext group fields (a value left null by a failed open is
// unmergeable); true when one changed. `unmergeable` takes the names refused.
bool merge_synced_groups(GroupStore& store, const std::vector<std::pair<std::string, VersionedField>>& entries,
                         std::vector<std::string>& unmergeable);

class GroupStoreCell {
 public:
  GroupStoreCell(std::shared_ptr<StorageBackend> storage, GroupStore loaded);

  Mutex<GroupStore>& store() { return store_; }

  // Writes groups.json from the store, stamping `account_id` as its owner
  // when not empty. Internal "encode groups: {}" or Io "write groups: {}".
  Status persist(std::string_view account_id);

 private:
  std::shared_ptr<StorageBackend> storage_;
  Mutex<GroupStore> store_;
  // Held from the copy of the store to the rename of the file.
  Mutex<std::monostate> write_order_{"group store write lock"};
};

}  // namespace pn

namespace pn::record {

template <>
struct Describe<GroupStore> {
  static constexpr auto record = make_record<GroupStore>(
      "GroupStore", required("fields", &GroupStore::fields), defaulted("owner_account", &GroupStore::owner_account));
};

}  // namespace pn::record

/*
 * Decodes group records, merges synced fields into the store and saves the store to disk. Reading
 * is lenient: from_value skips unusable parts of an object and keeps the defaults, while
 * merge_synced_groups refuses whole fields and reports their names. GroupStoreCell owns the store
 * and separates the lock for its contents from the lock that orders the file writes.
 */
#include "services/groups/group_store.hpp"

#include <limits>

#include "domain/record/record.hpp"
#include "services/account_link/sync/sync_store.hpp"

namespace pn {

namespace text {

std::size_t floor_to_char_boundary(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s.size();
  // Steps back while the byte at the cut is a continuation byte (10xxxxxx). With "aé" (61 C3 A9)
  // and max 2, byte 2 is one, so n drops to 1 and "a" is kept.
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

}  // namespace text

namespace {
constexpr std::size_t kNameCap = 256;
constexpr std::size_t kMemberCap = 128;
constexpr std::size_t kMemberBytesCap = 128;
constexpr std::size_t kOwnerCap = 128;
}  // namespace

std::optional<GroupRecord> GroupRecord::from_value(std::string_view id, const nlohmann::ordered_json& value) {
  if (!value.is_object()) return std::nullopt;
  GroupRecord r;
  r.id = std::string(id);
  if (auto it = value.find("name"); it != value.end() && it->is_string()) {
    const auto& s = it->get_ref<const std::string&>();
    r.name = s.substr(0, text::floor_to_char_boundary(s, kNameCap));
  }
  if (auto it = value.find("members"); it != value.end() && it->is_array()) {
    for (const auto& m : *it) {
      // Counts the members kept, so skipped entries do not use up the limit.
      if (r.members.size() >= kMemberCap) break;
      if (!m.is_string()) continue;
      const auto& s = m.get_ref<const std::string&>();
      if (s.empty() || s.size() > kMemberBytesCap) continue;
      r.members.push_back(s);
    }
  }
  if (auto it = value.find("owner"); it != value.end() && it->is_string() &&
                                     it->get_ref<const std::string&>().size() <= kOwnerCap)
    r.owner = it->get<std::string>();
  if (auto it = value.find("created_at"); it != value.end()) {
    // Tested first because is_number_integer is also true for unsigned values; one above the int64
    // maximum leaves created_at at 0 instead of wrapping to a negative time.
    if (it->is_number_unsigned()) {
      const auto u = it->get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        r.created_at = static_cast<std::int64_t>(u);
    } else if (it->is_number_integer()) {
      r.created_at = it->get<std::int64_t>();
    }
  }
  if (auto it = value.find("removed"); it != value.end() && it->is_boolean()) r.removed = it->get<bool>();
  return r;
}

bool merge_synced_groups(GroupStore& store, const std::vector<std::pair<std::string, VersionedField>>& entries,
                         std::vector<std::string>& unmergeable) {
  bool changed = false;
  for (const auto& [name, incoming] : entries) {
    if (name.size() < kGroupFieldPrefix.size() || !name.starts_with(kGroupFieldPrefix)) continue;
    auto held = store.fields.find(name);
    const VersionedField* local = held == store.fields.end() ? nullptr : &held->second;
    const bool record_ok = GroupRecord::from_value(std::string_view(name).substr(kGroupFieldPrefix.size()),
                                                   incoming.value)
                               .has_value();
    // A full store still takes updates of fields it holds; tombstones count towards the cap as
    // well.
    const bool room = local || store.fields.size() < kGroupFieldCap;
    if (!record_ok || !room || !within_rev_jump(local, incoming.rev)) {
      unmergeable.push_back(name);
      continue;
    }
    if (!local) {
      store.fields.emplace(name, incoming);
      changed = true;
      continue;
    }
    VersionedField merged = versioned_field::merge(*local, incoming);
    if (!(merged == *local)) changed = true;
    held->second = std::move(merged);
  }
  return changed;
}

GroupStoreCell::GroupStoreCell(std::shared_ptr<StorageBackend> storage, GroupStore loaded)
    : storage_(std::move(storage)), store_("group store lock", std::move(loaded)) {}

Status GroupStoreCell::persist(std::string_view account_id) {
  // Taken before the store lock and held through the write, so an older copy cannot land over a
  // newer one. The store lock ends with the inner block, which lets others use the store during
  // the disk write.
  auto order = write_order_.lock();
  std::string text;
  {
    auto s = store_.lock();
    if (!account_id.empty()) s->owner_account = std::string(account_id);
    text = record::write(*s);
  }
  if (auto r = storage_->write_atomic(storage_->join(kGroupsFile), text); !r)
    return fail(ErrorKind::Io, "write groups: {}", r.error().message());
  return {};
}

}  // namespace pn

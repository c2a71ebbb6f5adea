/*
 * Holds the fields of one pass and the rule that picks between two versions of a field. Values
 * enter by upsert_merged, which respects that rule, or by set_bumped, which overrides it with a
 * higher revision; both mark the name dirty for the push.
 */
#include "services/account_link/sync/sync_store.hpp"

#include <limits>

namespace pn {

namespace versioned_field {

// Returns one of its arguments by reference, so both must outlive the use of the result. The value
// itself is never compared: rev 6 beats rev 5 whatever their times.
const VersionedField& merge(const VersionedField& local, const VersionedField& incoming) {
  if (incoming.rev != local.rev) return incoming.rev > local.rev ? incoming : local;
  if (incoming.ts != local.ts) return incoming.ts > local.ts ? incoming : local;
  return incoming.writer > local.writer ? incoming : local;
}

}  // namespace versioned_field

bool within_rev_jump(const VersionedField* held, std::uint64_t incoming_rev) {
  const std::uint64_t base = held ? held->rev : 0;
  // Saturates, since a wrapped sum would give a tiny cap and refuse valid revisions.
  const std::uint64_t cap = base > std::numeric_limits<std::uint64_t>::max() - kSyncRevJumpCap
                                ? std::numeric_limits<std::uint64_t>::max()
                                : base + kSyncRevJumpCap;
  return incoming_rev <= cap;
}

void SyncStore::upsert_merged(const std::string& name, const VersionedField& field) {
  auto it = fields.find(name);
  if (it == fields.end()) fields.emplace(name, field);
  else it->second = versioned_field::merge(it->second, field);
  // Marked even when the held field won; the push then sends that one.
  dirty.insert(name);
}

void SyncStore::set_bumped(const std::string& name, nlohmann::ordered_json value, std::int64_t ts,
                           std::string writer) {
  auto it = fields.find(name);
  const std::uint64_t rev = it == fields.end() ? 1 : it->second.rev + 1;
  fields.insert_or_assign(name, VersionedField{std::move(value), rev, ts, std::move(writer)});
  dirty.insert(name);
}

std::vector<std::pair<std::string, VersionedField>> SyncStore::entries_with_prefix(std::string_view prefix) const {
  std::vector<std::pair<std::string, VersionedField>> out;
  // The map is sorted, so names sharing a prefix are adjacent and the walk ends at the first other
  // name.
  for (auto it = fields.lower_bound(std::string(prefix)); it != fields.end() && it->first.starts_with(prefix); ++it)
    out.emplace_back(it->first, it->second);
  return out;
}

}  // namespace pn

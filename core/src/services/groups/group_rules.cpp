/*
 * Turns the server's group list and member requests into changes of the group store.
 * merge_server_groups reads the live groups through lookup_group_field, brings the server's
 * entries to their stored form and writes the differences through set_group_field, which raises
 * the revision and marks the field dirty. Nothing here locks or saves, so the caller must hold the
 * store's lock while merging and persist afterwards.
 */
#include "services/groups/group_rules.hpp"

#include <array>
#include <fmt/format.h>
#include <set>

#include "domain/crypto/encoding.hpp"

namespace pn::groups {

namespace {

// Both caps match those GroupRecord::from_value applies when reading; a larger name cap here would
// make a long name differ from its stored copy at each refresh and be written again.
constexpr std::size_t kNameCap = 256;
constexpr std::size_t kMemberBytesCap = 128;

std::string field_key(std::string_view id) { return std::string(kGroupFieldPrefix) + std::string(id); }

// The server's group as this device stores it: the name cut, the members
// bounded and a repeat of the entry just before dropped.
GroupRecord record_of(const server_api::GroupEntry& g) {
  GroupRecord r;
  r.id = g.group_id;
  r.name = g.name.substr(0, text::floor_to_char_boundary(g.name, kNameCap));
  std::vector<std::string> kept;
  for (const auto& m : g.members) {
    if (kept.size() >= kMaxGroupMembers) break;
    if (m.empty() || m.size() > kMemberBytesCap) continue;
    kept.push_back(m);
  }
  // The limit of 128 was applied before this step, and just neighbouring repeats go: a, a, b, a
  // becomes a, b, a.
  for (auto& m : kept)
    if (r.members.empty() || r.members.back() != m) r.members.push_back(std::move(m));
  r.owner = g.owner;
  r.created_at = g.created_at;
  return r;
}

bool same(const GroupRecord& a, const GroupRecord& b) {
  return a.created_at == b.created_at && a.removed == b.removed && a.id == b.id && a.name == b.name &&
         a.members == b.members && a.owner == b.owner;
}

}  // namespace

std::string GroupError::display() const {
  switch (kind) {
    case Kind::ServerApi: return server.display();
    case Kind::NotFound: return fmt::format("group {} not found", subject);
    case Kind::NotAFriend: return fmt::format("account {} is not a friend", subject);
    case Kind::TooManyMembers: return fmt::format("too many group members (max {})", limit);
  }
  return {};
}

PnError GroupError::to_pn_error() const {
  if (kind == Kind::ServerApi) return pn::to_pn_error(server);
  return PnError::invalid_argument(display());
}

// ordered_json keeps insertion order, so the assignments set the key order. The id is left out
// because the field name carries it.
nlohmann::ordered_json to_json(const GroupRecord& record) {
  nlohmann::ordered_json v = nlohmann::ordered_json::object();
  v["created_at"] = record.created_at;
  v["members"] = record.members;
  v["name"] = record.name;
  v["owner"] = record.owner;
  v["removed"] = record.removed;
  return v;
}

std::optional<GroupRecord> lookup_group_field(const std::map<std::string, VersionedField>& fields,
                                              std::string_view id) {
  auto it = fields.find(field_key(id));
  if (it == fields.end()) return std::nullopt;
  auto r = GroupRecord::from_value(id, it->second.value);
  // A tombstone reads as absent, so a group the server lists again is treated as new and counts
  // towards the live limit.
  if (!r || r->removed) return std::nullopt;
  return r;
}

std::vector<GroupRecord> list_live_groups(const GroupStore& store) {
  std::vector<GroupRecord> out;
  for (const auto& [key, field] : store.fields) {
    if (!key.starts_with(kGroupFieldPrefix)) continue;
    if (auto r = lookup_group_field(store.fields, std::string_view(key).substr(kGroupFieldPrefix.size())))
      out.push_back(std::move(*r));
  }
  return out;
}

void set_group_field(GroupStore& store, std::string_view id, nlohmann::ordered_json value, std::int64_t ts,
                     const std::string& writer) {
  std::string key = field_key(id);
  auto it = store.fields.find(key);
  // A tombstone still holds its revision, so a group that comes back goes on from there: 4 becomes
  // 5, not 1.
  const std::uint64_t rev = it == store.fields.end() ? 1 : it->second.rev + 1;
  store.fields.insert_or_assign(key, VersionedField{std::move(value), rev, ts, writer});
  store.dirty.insert(std::move(key));
}

bool merge_server_groups(GroupStore& store, const std::vector<server_api::GroupEntry>& server, std::int64_t ts,
                         const std::string& writer) {
  // Counted once, before tombstones are written: with 128 live groups, one dropped and one new,
  // the new one is skipped now and can be added by the next merge.
  std::size_t live = list_live_groups(store).size();
  std::set<std::string> seen;
  bool changed = false;
  for (const auto& g : server) {
    seen.insert(g.group_id);
    auto local = lookup_group_field(store.fields, g.group_id);
    if (!local) {
      if (live >= kMaxLiveGroups) continue;
      ++live;
    }
    GroupRecord next = record_of(g);
    // An unchanged group must not gain a revision or a dirty mark.
    if (local && same(*local, next)) continue;
    set_group_field(store, g.group_id, to_json(next), ts, writer);
    changed = true;
  }
  std::vector<std::string> gone;
  // An empty server list removes every live group, so the caller must pass a complete list, not a
  // failed or partial answer.
  for (const auto& r : list_live_groups(store))
    if (!seen.contains(r.id)) gone.push_back(r.id);
  for (const auto& id : gone) {
    GroupRecord tomb;
    tomb.id = id;
    tomb.removed = true;
    set_group_field(store, id, to_json(tomb), ts, writer);
    changed = true;
  }
  return changed;
}

std::variant<std::vector<std::string>, GroupError> validate_members(
    const std::vector<std::string>& requested, const std::vector<std::string>& already,
    const std::function<bool(const std::string&)>& is_friend) {
  const std::set<std::string> in_group(already.begin(), already.end());
  std::vector<std::string> kept;
  std::set<std::string> kept_set;
  for (const auto& id : requested) {
    // Checked first so a repeat neither asks is_friend again nor counts: 130 requests with 3
    // repeats leave 127 and pass.
    if (kept_set.contains(id)) continue;
    if (!in_group.contains(id) && !is_friend(id)) return GroupError::not_a_friend(id);
    kept_set.insert(id);
    kept.push_back(id);
  }
  if (kept.size() > kMaxGroupMembers) return GroupError::too_many_members(kMaxGroupMembers);
  return kept;
}

bool valid_batch_group_id(std::string_view id) {
  if (id.size() != 32 && id.size() != 16) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

Result<std::string> make_batch_ref(std::string_view group_id, crypto::RandomSource& random) {
  if (!valid_batch_group_id(group_id))
    return fail(PnError::invalid_argument("group batch_ref: group id must be lowercase hex of the group-id width"));
  std::array<std::uint8_t, 8> bytes{};
  if (auto r = random.fill(bytes); !r) return fail(PnError::invalid_argument("csprng group batch_ref: " + r.error()));
  // A 32-character id gives 2 + 32 + 1 + 16 = 51 characters, a 16-character id gives 35.
  return "g:" + std::string(group_id) + ":" + encoding::to_hex(bytes);
}

}  // namespace pn::groups

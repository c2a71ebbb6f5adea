/*
 * Turns what the friends service knows about an account into lane marks, device rows and change
 * notices in the shared registry. An account's own presence is a lane under the "acct:" key, while
 * a "friend:" row stands in for the account as long as none of its devices has a row. The three
 * mutating functions read the clock, take the registry lock, gather changes in a batch in the
 * order they happen, and emit it once the inner scope has released the lock. Device ownership is
 * recorded before rows are looked up, and the placeholder is settled last because its fate depends
 * on that lookup.
 */
#include "services/discovery/unified/friend.hpp"

#include <algorithm>

namespace pn::unified::friend_rows {

namespace {

// For account "a1" the presence lane is "acct:a1" and the placeholder row is "friend:a1". Device
// rows made here are keyed by the bare device id, so the prefixes keep the kinds of key apart.
constexpr std::string_view kAccountPrefix = "acct:";
constexpr std::string_view kPlaceholderPrefix = "friend:";

std::string account_key(const std::string& account_id) { return std::string(kAccountPrefix) + account_id; }
std::string placeholder_key(const std::string& account_id) { return std::string(kPlaceholderPrefix) + account_id; }

// Takes the registry itself, not the hub, so the caller must already hold the registry lock.
bool server_up(const UnifiedRegistry& reg, const std::string& key) {
  return reg.lane_marks(key)[static_cast<std::size_t>(PresenceLane::Server)].up;
}

// The placeholder's server lane; its row follows when it has one.
UnifiedChanges placeholder_lane(UnifiedRegistry& reg, const std::string& key, bool up, std::int64_t now) {
  // The lane is set before the row is looked up, so the mark changes even when there is no
  // placeholder row; in that case no notice results.
  const LaneFlags f = reg.set_lane(key, PresenceLane::Server, up, now, "friend presence");
  auto* row = reg.find(key);
  if (row == nullptr) return {};
  const UnifiedDevice before = *row;
  UnifiedRegistry::apply_flags(*row, f);
  // Losing the server lane alone does not make the row Offline: another lane that is still up
  // keeps it Reachable.
  row->link_state = f.any() ? UnifiedLinkState::Reachable : UnifiedLinkState::Offline;
  UnifiedChanges out;
  // Comparing with the earlier copy keeps a repeated report from producing a notice.
  if (!(*row == before)) out.push_back(UnifiedChange::updated(*row));
  return out;
}

}  // namespace

std::set<std::string> online_accounts(UnifiedHub& hub) {
  std::set<std::string> out;
  auto reg = hub.registry.lock();
  // The set merges both sources. This loop finds friends through their devices, so a friend seen
  // only over BLE counts even when the account's own lane is down.
  for (const auto& [key, row] : reg->rows)
    if (row.friend_account_id && (row.on_lan || row.on_ble || row.on_server)) out.insert(*row.friend_account_id);
  // Accounts with no device row at all are found here. The prefix is cut off again: "acct:a1"
  // loses its first 5 characters and gives "a1".
  for (const auto& [key, entry] : reg->lanes)
    if (key.starts_with(kAccountPrefix) && entry.marks[static_cast<std::size_t>(PresenceLane::Server)].up)
      out.insert(key.substr(kAccountPrefix.size()));
  return out;
}

bool account_present(UnifiedHub& hub, const std::string& account_id) {
  // The temporary lock guard lives until the end of the full expression, so the lane is read under
  // the lock.
  return server_up(*hub.registry.lock(), account_key(account_id));
}

void upsert_device_rows(UnifiedHub& hub, const std::string& account_id, const std::optional<std::string>& name,
                        const std::vector<std::string>& device_ids) {
  UnifiedChanges batch;
  {
    const std::int64_t now = hub.clock().monotonic_ms();
    auto g = hub.registry.lock();
    UnifiedRegistry& reg = *g;
    // Stale entries go first, and the sweep's notices lead the batch, ahead of the changes made by
    // this call.
    batch = reg.sweep(now);
    unified_changes::append(batch, reg.set_friend_devices(account_id, device_ids, now));
    const auto keys = reg.friend_rows(account_id, device_ids);
    for (const auto& key : keys) {
      auto* row = reg.find(key);
      if (row == nullptr) continue;
      const UnifiedDevice before = *row;
      row->friend_account_id = account_id;
      // A device of this account that also belongs to the friend keeps the Own tier; the friend
      // account is still noted on it.
      if (row->tier != UnifiedTier::Own) row->tier = UnifiedTier::Friend;
      offer_display_name(*row, name, kNameFromFriend);
      if (!(*row == before)) batch.push_back(UnifiedChange::updated(*row));
    }
    const std::string placeholder = placeholder_key(account_id);
    // This function never creates a placeholder, it only removes or renames one; creation is left
    // to an online presence report.
    if (!keys.empty()) {
      unified_changes::append(batch, reg.remove_entry(placeholder, now));
    } else if (auto* row = reg.find(placeholder)) {
      const UnifiedDevice before = *row;
      offer_display_name(*row, name, kNameFromFriend);
      if (!(*row == before)) batch.push_back(UnifiedChange::updated(*row));
    }
  }
  hub.emit(std::move(batch));
}

void drop_rows(UnifiedHub& hub, const std::string& account_id) {
  UnifiedChanges batch;
  {
    const std::int64_t now = hub.clock().monotonic_ms();
    auto g = hub.registry.lock();
    UnifiedRegistry& reg = *g;
    reg.drop_presence(account_key(account_id), now, "friendship ended");
    // The ids are collected before anything is erased, because erasing inside the loop over the
    // same map would invalidate its iterator. Sorting makes the order independent of the map's
    // own.
    std::vector<std::string> ids;
    for (const auto& [id, account] : reg.friend_devices)
      if (account == account_id) ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    // Rows are looked up while the device mapping is still in place, since the next steps take it
    // apart.
    const auto keys = reg.friend_rows(account_id, ids);
    // Off the map first, so nothing gives the rows the account again.
    for (const auto& id : ids) reg.friend_devices.erase(id);
    reg.friend_list_accounts.erase(account_id);
    for (const auto& key : keys) unified_changes::append(batch, reg.drop_friend_device(key, now));
    unified_changes::append(batch, reg.remove_entry(placeholder_key(account_id), now));
  }
  hub.emit(std::move(batch));
}

bool apply_presence(UnifiedHub& hub, const std::string& account_id, const std::optional<std::string>& name,
                    bool online, const std::optional<std::vector<std::string>>& listed,
                    const std::vector<std::string>& known) {
  UnifiedChanges batch;
  bool was_present = false;
  {
    const std::int64_t now = hub.clock().monotonic_ms();
    auto g = hub.registry.lock();
    UnifiedRegistry& reg = *g;
    const std::string acct = account_key(account_id);
    // Must be read before the sweep and the lane changes below, otherwise the caller would get the
    // new state back and could not tell a transition from a repeat.
    was_present = server_up(reg, acct);
    batch = reg.sweep(now);
    unified_changes::append(batch, reg.set_friend_devices(account_id, known, now));
    // An empty list and no list differ: an empty list still marks the account as one that reports
    // lists, while no list removes that mark.
    if (listed)
      reg.friend_list_accounts.insert(account_id);
    else
      reg.friend_list_accounts.erase(account_id);

    if (!online) {
      reg.set_lane(acct, PresenceLane::Server, false, now, "friend account offline");
    } else {
      reg.set_lane(acct, PresenceLane::Server, true, now, "friend account presence");
      for (const auto& id : listed.value_or(std::vector<std::string>{})) {
        if (reg.device_aliases.contains(id)) continue;
        // Stops instead of skipping, because every later new id would meet the same cap. With room
        // for one row and listed ids a (already known), b and c, a is skipped, b gets a row and c
        // ends the loop.
        if (!reg.may_create_row()) break;
        UnifiedDevice row = new_unified_device(id);
        row.device_id = id;
        reg.rows.emplace(id, row);
        reg.device_aliases[id] = id;
        // The appeared notice is queued before the friend presence is applied, so the listener
        // learns of the row before any change to it.
        batch.push_back(UnifiedChange::appeared(row));
        unified_changes::append(batch, reg.apply_friend_presence(id, account_id, name, true, listed, now));
      }
    }

    // Looked up after the creation loop so that rows just made count as well and can displace the
    // placeholder.
    const auto keys = reg.friend_rows(account_id, known);
    for (const auto& key : keys)
      unified_changes::append(batch, reg.apply_friend_presence(key, account_id, name, online, listed, now));

    const std::string placeholder = placeholder_key(account_id);
    if (!keys.empty()) {
      unified_changes::append(batch, reg.remove_entry(placeholder, now));
    } else if (online) {
      const bool present = reg.contains(placeholder);
      // The cap limits only a new placeholder; one that already exists is refreshed even when the
      // registry is full.
      if (present || reg.may_create_row()) {
        const LaneFlags f = reg.set_lane(placeholder, PresenceLane::Server, true, now, "friend presence");
        if (!present) reg.rows.emplace(placeholder, new_unified_device(placeholder));
        auto& row = reg.expect(placeholder);
        const UnifiedDevice before = row;
        UnifiedRegistry::apply_flags(row, f);
        row.on_server = true;
        row.link_state = UnifiedLinkState::Reachable;
        row.friend_account_id = account_id;
        row.tier = UnifiedTier::Friend;
        offer_display_name(row, name, kNameFromFriend);
        if (!present)
          batch.push_back(UnifiedChange::appeared(row));
        else if (!(row == before))
          batch.push_back(UnifiedChange::updated(row));
      }
    } else {
      // Going offline keeps the placeholder row and only lowers its server lane. If there is no
      // such row, none is made.
      unified_changes::append(batch, placeholder_lane(reg, placeholder, false, now));
    }
  }
  hub.emit(std::move(batch));
  return was_present;
}

}  // namespace pn::unified::friend_rows

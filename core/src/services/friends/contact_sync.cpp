/*
 * Folds pulled contact fields into the store one entry at a time. Names without the contact prefix
 * and values that do not decode are skipped, then an entry must pass the pin check, the cap and
 * the revision check before it is merged. Friend sets taken before and after the loop give the
 * accounts that lost friend level. The dirty keys are left alone and nothing is persisted here.
 */
#include "services/friends/contact_sync.hpp"

#include <set>

#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "services/account_link/sync/sync_store.hpp"

namespace pn {

namespace {

std::set<std::string> friends_of(const ContactStore& store) {
  std::set<std::string> out;
  for (const auto& [name, field] : store.fields) {
    if (!name.starts_with(kContactFieldPrefix)) continue;
    const std::string account = name.substr(kContactFieldPrefix.size());
    auto r = contact_store::decode(account, field.value);
    if (r && r->level == ContactLevel::Friend) out.insert(account);
  }
  return out;
}

}  // namespace

ContactMergeOutcome merge_synced_contacts(ContactStore& store,
                                          const std::vector<std::pair<std::string, VersionedField>>& entries) {
  ContactMergeOutcome out;
  const std::set<std::string> before = friends_of(store);
  for (const auto& [name, incoming] : entries) {
    if (!name.starts_with(kContactFieldPrefix)) continue;
    const std::string account = name.substr(kContactFieldPrefix.size());
    auto in_record = contact_store::decode(account, incoming.value);
    if (!in_record) continue;
    auto held = store.fields.find(name);
    const VersionedField* local = held == store.fields.end() ? nullptr : &held->second;
    std::optional<ContactRecord> local_record;
    if (local) local_record = contact_store::decode(account, local->value);
    // Runs before the merge, so a higher revision does not carry a conflicting friend key past it.
    // Only friend against friend is compared; a block or tombstone goes on to the merge.
    if (local_record && local_record->level == ContactLevel::Friend && in_record->level == ContactLevel::Friend &&
        local_record->pubkey != in_record->pubkey) {
      log::warn(
          log_targets::svc_friends,
          {{"field", name}, {"error", "pin mismatch for account " + account + ": refusing to re-pin friend identity"}},
          "dropping conflicting synced contact field");
      continue;
    }
    // With 2048 fields held, a new name is dropped while updates to held names still go through.
    if (!local && store.fields.size() >= kContactFieldCap) continue;
    if (!within_rev_jump(local, incoming.rev)) continue;
    VersionedField merged = local ? VersionedField(versioned_field::merge(*local, incoming)) : incoming;
    if (local_record && local_record->level == ContactLevel::Friend && !local_record->handle.empty() &&
        merged.value.is_object()) {
      // A friend's known handle survives a merged value whose handle is missing, not a string or
      // empty.
      auto h = merged.value.find("handle");
      if (h == merged.value.end() || !h->is_string() || h->get_ref<const std::string&>().empty())
        merged.value["handle"] = local_record->handle;
    }
    // Compare before storing: `local` points into the map, and the assignment below overwrites
    // what it points to.
    if (!local || !(merged == *local)) out.changed = true;
    store.fields.insert_or_assign(name, std::move(merged));
  }
  const std::set<std::string> after = friends_of(store);
  for (const auto& a : before)
    if (!after.contains(a)) out.unfriended.push_back(a);
  return out;
}

}  // namespace pn

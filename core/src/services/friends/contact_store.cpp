/*
 * Keeps contacts as versioned JSON fields in a ContactStore, one field per account under a
 * prefixed key. Reads go through get_raw and decode, and get hides removed contacts from the
 * lookups built on it. Writes go through merge_contact_field, which raises the revision and marks
 * the field dirty; tombstone_contact and block_contact then treat contacts without a key apart.
 * The functions change the store they are given and take no lock.
 */
#include "services/friends/contact_store.hpp"

#include "domain/crypto/contact_lookup.hpp"
#include "domain/crypto/encoding.hpp"

namespace pn {

std::string friend_devices_file(std::string_view account_id) {
  return "friend_devices." + std::string(account_id) + ".json";
}

std::string_view level_text(ContactLevel level) {
  switch (level) {
    case ContactLevel::Friend: return "friend";
    case ContactLevel::Blocked: return "blocked";
    case ContactLevel::Removed: return "removed";
  }
  // Reached when the level holds a number outside the enum, which the cast in decode does not rule
  // out.
  return "removed";
}

namespace {

std::string field_key(std::string_view account_id) { return std::string(kContactFieldPrefix) + std::string(account_id); }

// A key of 32 zero bytes stands for "no key known" in this store, as with a block on an account
// whose key was not held.
bool all_zero(const std::array<std::uint8_t, 32>& key) {
  for (auto b : key)
    if (b != 0) return false;
  return true;
}

}  // namespace

// Inside this namespace the lower layer's lookup has records of the same
// names; these are the store's own.
namespace {
using StoreRecord = ::pn::ContactRecord;
using StoreLevel = ::pn::ContactLevel;
}  // namespace

namespace contact_store {

// Gives removed contacts too, which tombstone_contact needs. Nothing comes back both for an absent
// field and for one that does not decode.
std::optional<StoreRecord> get_raw(const ContactStore& store, std::string_view account_id) {
  auto it = store.fields.find(field_key(account_id));
  if (it == store.fields.end()) return std::nullopt;
  return decode(account_id, it->second.value);
}

// One reader of a contact value for the whole core: the lookup of the
// lower layer, whose record carries the same members.
std::optional<StoreRecord> decode(std::string_view account_id, const nlohmann::ordered_json& v) {
  auto d = ::pn::contact_store::decode_contact(account_id, v);
  if (!d) return std::nullopt;
  StoreRecord r;
  r.account_id = std::move(d->account_id);
  // The cast goes by number, so both ContactLevel enums must give their members the same values.
  // Reordering one of them would turn, say, a block into another level without an error.
  r.level = static_cast<StoreLevel>(d->level);
  r.pubkey = d->account_key;
  r.handle = std::move(d->handle);
  r.created_at = d->created_at;
  r.auto_accept = d->auto_accept;
  r.device_acl = std::move(d->device_acl);
  return r;
}

std::optional<StoreRecord> get(const ContactStore& store, std::string_view account_id) {
  auto r = get_raw(store, account_id);
  // A tombstone stays in the fields but reads as no contact here, so callers of get cannot tell a
  // removed account from one that was not held.
  if (r && r->level == StoreLevel::Removed) return std::nullopt;
  return r;
}

bool is_blocked(const ContactStore& store, std::string_view account_id) {
  auto r = get(store, account_id);
  return r && r->level == StoreLevel::Blocked;
}

std::optional<StoreLevel> level_of(const ContactStore& store, std::string_view account_id) {
  auto r = get(store, account_id);
  if (!r) return std::nullopt;
  return r->level;
}

friends::ServiceResult<StoreRecord> require_contact(const ContactStore& store, std::string_view account_id) {
  auto r = get(store, account_id);
  // Unknown, removed and blocked accounts get the same refusal.
  if (!r || r->level != StoreLevel::Friend) return friends::refuse(friends::ServiceError::not_a_friend(std::string(account_id)));
  return std::move(*r);
}

// Goes through require_contact, so the key of a blocked account is refused, although the store may
// hold it.
friends::ServiceResult<std::array<std::uint8_t, 32>> account_pubkey(const ContactStore& store,
                                                                     std::string_view account_id) {
  auto r = require_contact(store, account_id);
  if (!r) return std::unexpected(std::move(r.error()));
  return r->pubkey;
}

std::vector<std::string> friend_account_ids(const ContactStore& store) {
  std::vector<std::string> out;
  for (const auto& [key, field] : store.fields) {
    // The field map may hold other keys; what follows the prefix is the account id. Fields that do
    // not decode are skipped.
    if (!key.starts_with(kContactFieldPrefix)) continue;
    std::string account = key.substr(kContactFieldPrefix.size());
    auto r = decode(account, field.value);
    if (r && r->level == StoreLevel::Friend) out.push_back(std::move(account));
  }
  return out;
}

friends::ServiceResult<void> set_device_acl(ContactStore& store, std::string_view account_id,
                                            const std::vector<std::string>& device_ids, std::int64_t ts,
                                            const std::string& writer) {
  auto r = require_contact(store, account_id);
  if (!r) return std::unexpected(std::move(r.error()));
  // Replaces the whole list, and an empty one clears it. The other members are written back as
  // they were read, since a field is versioned as one value.
  r->device_acl = friends::clamp_acl(device_ids);
  friends::merge_contact_field(store, *r, ts, writer);
  return {};
}

}  // namespace contact_store

namespace friends {

nlohmann::ordered_json contact_to_json(const ContactRecord& r) {
  nlohmann::ordered_json acl = nlohmann::ordered_json::array();
  for (const auto& id : r.device_acl) acl.push_back(id);
  nlohmann::ordered_json v = nlohmann::ordered_json::object();
  // ordered_json keeps the order of insertion, here alphabetical, so the same record gives the
  // same text.
  v["auto_accept"] = r.auto_accept;
  v["created_at"] = r.created_at;
  v["device_acl"] = std::move(acl);
  v["handle"] = r.handle;
  v["level"] = std::string(level_text(r.level));
  v["pubkey"] = encoding::base64_encode(r.pubkey);
  return v;
}

std::vector<std::string> clamp_acl(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const auto& id : ids) {
    // Skipped ids do not count towards the cap: the result is the first kAclMaxEntries acceptable
    // ids in their given order. Duplicates are kept and do count.
    if (out.size() == kAclMaxEntries) break;
    if (id.empty() || id.size() > kAclIdMaxBytes) continue;
    out.push_back(id);
  }
  return out;
}

void merge_contact_field(ContactStore& store, const ContactRecord& record, std::int64_t ts, const std::string& writer) {
  const std::string key = field_key(record.account_id);
  std::uint64_t rev = 1;
  // The revision goes on from the stored field, tombstones included: a first write gets 1, and a
  // write over revision 4 gets 5. Starting again at 1 would make a newer value look older by its
  // revision.
  if (auto it = store.fields.find(key); it != store.fields.end()) rev = it->second.rev + 1;
  store.fields.insert_or_assign(key, VersionedField{contact_to_json(record), rev, ts, writer});
  store.dirty.insert(key);
}

void tombstone_contact(ContactStore& store, std::string_view account_id, std::int64_t ts, const std::string& writer) {
  const std::string key = field_key(account_id);
  auto r = contact_store::get_raw(store, account_id);
  // Removing twice leaves the first tombstone with its revision and time, and does not mark it
  // dirty again.
  if (r && r->level == ContactLevel::Removed) return;
  // With no readable record, or a block without a key, there is nothing to leave a tombstone for.
  // The field goes entirely, and its dirty mark with it, so that the mark does not point at a
  // missing field.
  if (!r || (r->level == ContactLevel::Blocked && all_zero(r->pubkey))) {
    store.fields.erase(key);
    store.dirty.erase(key);
    return;
  }
  // The tombstone carries over the key and creation time; handle, auto-accept and device list fall
  // back to a new record's defaults.
  ContactRecord gone;
  gone.account_id = std::string(account_id);
  gone.level = ContactLevel::Removed;
  gone.pubkey = r->pubkey;
  gone.created_at = r->created_at;
  merge_contact_field(store, gone, ts, writer);
}

void block_contact(ContactStore& store, std::string_view account_id, std::int64_t now, const std::string& writer) {
  auto held = contact_store::get(store, account_id);
  ContactRecord blocked;
  if (held) {
    // A known contact keeps its key, handle and creation time through the block; pin_friend_key
    // later compares against that key.
    blocked = *held;
  } else {
    blocked.account_id = std::string(account_id);
    blocked.created_at = now;
  }
  blocked.level = ContactLevel::Blocked;
  merge_contact_field(store, blocked, now, writer);
  // merge_contact_field has just set the mark, so this must come after it. A block without a key
  // stays in the fields but is not left dirty.
  if (all_zero(blocked.pubkey)) store.dirty.erase(field_key(account_id));
}

ServiceResult<PinOutcome> pin_friend_key(ContactStore& store, std::string_view account_id,
                                         const std::array<std::uint8_t, 32>& pubkey, std::int64_t now,
                                         const std::string& writer, PinAsker asker) {
  auto held = contact_store::get(store, account_id);
  // A friend's key cannot be replaced in place. A removed contact is not seen by get, so it can be
  // pinned again with a different key.
  if (held && held->level == ContactLevel::Friend && held->pubkey != pubkey)
    return refuse(ServiceError::pin_mismatch(std::string(account_id)));
  if (held && held->level == ContactLevel::Blocked) {
    // A block's key is as pinned as a friend's: the server cannot swap it.
    if (!all_zero(held->pubkey) && held->pubkey != pubkey)
      return refuse(ServiceError::pin_mismatch(std::string(account_id)));
    // SelfHeal must not undo a block, so the store is left untouched. Another asker goes on and
    // turns the block into a friend.
    if (asker == PinAsker::SelfHeal) return PinOutcome::KeptBlocked;
  }
  // The cap holds back new fields alone: at the limit, an account that already has one, even a
  // tombstone, can still be pinned.
  if (!store.fields.contains(field_key(account_id)) && store.fields.size() >= kContactFieldCap)
    return refuse(ServiceError::store_full(kContactFieldCap));
  ContactRecord r;
  if (held) {
    r = *held;
  } else {
    r.account_id = std::string(account_id);
    r.created_at = now;
  }
  r.level = ContactLevel::Friend;
  // Fills in the key when the block had none; in the other cases that reach this line with a held
  // record it equals the stored one.
  r.pubkey = pubkey;
  merge_contact_field(store, r, now, writer);
  return PinOutcome::Pinned;
}

}  // namespace friends
}  // namespace pn

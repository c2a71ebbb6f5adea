/*
 * Carries one sync pass from start to end around a SyncStore that lives as long as the pass.
 * FieldSync::pass merges a first pull into the store, lays the local dirty values over it, lets
 * build_push_batch push them and pull again, then spreads the result to the link, the contacts and
 * the groups. Local state is copied before the push and compared with that copy afterwards, so no
 * contact or group lock is held while the pass waits for the server, and an edit made meanwhile
 * keeps its dirty mark. Between passes FieldSync remembers just the names last seen on the server.
 */
#include "services/account_link/sync/sync_pass.hpp"

#include <algorithm>
#include <map>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/mailbox.hpp"
#include "obs/log/log.hpp"
#include "services/account_link/sync/account_seal.hpp"
#include "services/friends/contact_sync.hpp"
#include "wires/server_api/server_api_error.hpp"

namespace pn::account_link {

namespace {

constexpr std::string_view kLinkTarget = "pn::svc::account_link";
constexpr std::string_view kGroupsTarget = "pn::svc::groups";
constexpr std::string_view kFriendsTarget = "pn::svc::friends";

// One profile or device value on its way out. size is its cost against kProfilePushBudget and
// stays 0 for a stale record, which is never budgeted; ts carries the profile revision, not a
// time.
struct PushRecord {
  std::string name;
  nlohmann::ordered_json value;
  std::size_t size = 0;
  std::int64_t ts = 0;
  ProfileFieldEntry source;  // the entry as the snapshot held it
};

using ServerProfile = std::map<std::string, ProfileFields::Entry>;

// Whether the local entry beats the server's by the profile's merge rule.
bool newer_than_server(const ProfileFieldEntry& local, const ServerProfile& server, const std::string& name) {
  auto it = server.find(name);
  if (it == server.end()) return true;
  // At equal revisions the larger string wins: local rev 4 "b" beats server rev 4 "a". An
  // identical value does not beat the server's, so it counts as stale and needs no push.
  if (local.rev != it->second.rev) return local.rev > it->second.rev;
  return local.value > it->second.value;
}

// The dirty fields still newer here than on the server, in push order
// within the budget; the ones the server already holds as new or newer go
// to `stale`, pushed never.
std::vector<PushRecord> profile_records(const LinkState& snapshot, account_seal::Seed seed, const ServerProfile& server,
                                        std::vector<PushRecord>& stale) {
  std::vector<PushRecord> out;
  for (const auto& name : snapshot.profile.dirty) {
    auto it = snapshot.profile.fields.find(name);
    // A dirty name without an entry has nothing to send; its mark stays in the link.
    if (it == snapshot.profile.fields.end()) continue;
    if (!newer_than_server(it->second, server, name)) {
      stale.push_back({name, {}, 0, 0, it->second});
      continue;
    }
    PushRecord r{name, nlohmann::ordered_json(it->second.value), 0, static_cast<std::int64_t>(it->second.rev),
                 it->second};
    if (profile_sync::is_avatar_field(name)) {
      auto sealed = account_seal::seal_value(account_seal::kAvatarLabel, name, r.value, seed);
      if (!sealed) {
        log::warn(kLinkTarget, {{"field", name}, {"error", sealed.error().display()}},
                  "sealing an avatar sync value failed — NOT pushing it in plaintext");
        // The name lands in neither list, so it stays dirty and a later pass tries it again.
        continue;
      }
      r.value = std::move(*sealed);
      // Measured after sealing, because the sealed form is what travels.
      r.size = name.size() + r.value.dump().size();
    } else {
      r.size = name.size() + it->second.value.size();
    }
    out.push_back(std::move(r));
  }
  // Device avatars go last and smaller records first, so small fields are served before a large
  // one can use up the budget. profile.avatar is ordered by size among the ordinary fields. The
  // name settles ties.
  std::stable_sort(out.begin(), out.end(), [](const PushRecord& a, const PushRecord& b) {
    const bool ad = profile_sync::is_device_avatar_field(a.name), bd = profile_sync::is_device_avatar_field(b.name);
    if (ad != bd) return !ad;
    if (a.size != b.size) return a.size < b.size;
    return a.name < b.name;
  });
  // The list is cut at the first record that does not fit, and what follows it is dropped too.
  // With sizes 100, 20000 and 30000, 29052 bytes are left after the second, so the third stays
  // behind. Dropped names keep their dirty mark in the link.
  std::size_t left = kProfilePushBudget;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i].size > left) {
      out.resize(i);
      break;
    }
    left -= out[i].size;
  }
  return out;
}

// Turns the store's profile and device fields back into profile entries, leaving out what cannot
// be used. The pass calls it after both pulls and turns warn off for the first, or an avatar that
// does not open would be logged twice.
std::vector<ProfileFields::Entry> pulled_profile(const SyncStore& store, account_seal::Seed seed, bool warn = true) {
  std::vector<ProfileFields::Entry> out;
  auto take = [&](const std::pair<std::string, VersionedField>& e) {
    const auto& [name, field] = e;
    nlohmann::ordered_json value = field.value;
    if (profile_sync::is_avatar_field(name)) {
      auto opened = account_seal::open_value(account_seal::kAvatarLabel, name, value, seed);
      if (!opened) {
        if (warn)
          log::warn(kLinkTarget, {{"field", name}, {"error", opened.error().display()}},
                    "sealed avatar did not open — skipping it, the rest of the profile merges");
        return;
      }
      value = std::move(*opened);
    }
    if (!value.is_string()) return;
    const auto& text = value.get_ref<const std::string&>();
    // The cap applies to the opened text, so the sealed form of an avatar may be longer than this.
    if (text.size() > kPulledProfileValueCap) return;
    // Reverses profile_records: the profile revision comes back out of ts, since the field's own
    // rev is counted by set_bumped. A negative ts becomes 0 instead of wrapping to a huge unsigned
    // revision.
    out.push_back({name, text, field.ts < 0 ? 0 : static_cast<std::uint64_t>(field.ts)});
  };
  for (const auto& e : store.entries_with_prefix("profile.")) take(e);
  for (const auto& e : store.entries_with_prefix("device.")) take(e);
  return out;
}

using FieldCopies = std::map<std::string, VersionedField>;

// Copies the dirty fields so that the caller can release its lock before the network calls;
// clear_pushed later compares against these copies. A dirty name without a field is left out.
FieldCopies dirty_copies(const std::map<std::string, VersionedField>& fields, const std::set<std::string>& dirty) {
  FieldCopies out;
  for (const auto& name : dirty)
    if (auto it = fields.find(name); it != fields.end()) out.emplace(name, it->second);
  return out;
}

// Whether the local copy is strictly newer than what the server holds (a
// name the server lacks always is).
bool newer_than_server(const VersionedField& local, const SyncStore& store, const std::string& name) {
  auto it = store.fields.find(name);
  // merge returns a reference to one of its two arguments, so comparing addresses tells which side
  // won. A complete tie returns the server's field, which makes an equal copy not newer.
  return it == store.fields.end() || &versioned_field::merge(it->second, local) == &local;
}

// A pushed name leaves a dirty set only while the store still holds what was pushed.
void clear_pushed(std::set<std::string>& dirty, const std::map<std::string, VersionedField>& fields,
                  const FieldCopies& copies, const std::set<std::string>& pushed) {
  for (const auto& [name, copy] : copies) {
    if (!pushed.contains(name)) continue;
    auto it = fields.find(name);
    // An edit made during the push makes the field differ from its copy, so the name stays dirty
    // and the new value goes out with a later pass.
    if (it != fields.end() && it->second == copy) dirty.erase(name);
  }
}

// The lock covers the merge alone; forgetting devices, persisting and notifying run after its
// release. Persisting happens even when the merge changed nothing, and a failure there is logged
// without failing the pass.
void merge_contacts(SyncPassHost& host, const SyncStore& store) {
  ContactMergeOutcome outcome;
  {
    auto contacts = host.contacts().lock();
    outcome = merge_synced_contacts(*contacts, store.entries_with_prefix(std::string(kContactFieldPrefix)));
  }
  for (const auto& account : outcome.unfriended) host.forget_friend_devices(account);
  if (auto r = host.persist_contacts(); !r)
    log::warn(kFriendsTarget, {{"error", r.error().display()}}, "persist synced contacts failed");
  if (outcome.changed) host.notify_friends_changed();
}

// Works on copies of the group fields: the store keeps the sealed values, which opened_fields
// opens again at the end of the pass. A group value that is not sealed goes to the merge as it is.
void merge_groups(SyncPassHost& host, const SyncStore& store, const SyncMaterial& m) {
  auto entries = store.entries_with_prefix(std::string(kGroupFieldPrefix));
  for (auto& [name, field] : entries) {
    if (!account_seal::is_sealed(field.value)) continue;
    auto opened = account_seal::open_value(account_seal::kGroupLabel, name, field.value, m.account_seed.span());
    if (!opened) {
      log::warn(kGroupsTarget, {{"field", name}, {"error", opened.error().display()}},
                "sealed group sync value did not open — dropping it");
      field.value = nullptr;
    } else {
      field.value = std::move(*opened);
    }
  }
  std::vector<std::string> unmergeable;
  bool changed = false;
  {
    auto groups = host.groups().store().lock();
    changed = merge_synced_groups(*groups, entries, unmergeable);
  }
  for (const auto& name : unmergeable)
    log::warn(kGroupsTarget, {{"field", name}}, "dropping unmergeable synced group field");
  if (auto r = host.groups().persist(m.account_id); !r)
    log::warn(kGroupsTarget, {{"error", r.error().display()}}, "persist synced groups failed");
  if (changed) host.notify_groups_changed();
}

// Builds the pass's result. An avatar always goes through open_value, a group field just when it
// is sealed, and other fields are copied unchanged. A value that does not open is left out without
// a log line.
std::map<std::string, VersionedField> opened_fields(const SyncStore& store, account_seal::Seed seed) {
  std::map<std::string, VersionedField> out;
  for (const auto& [name, field] : store.fields) {
    VersionedField f = field;
    const bool avatar = profile_sync::is_avatar_field(name);
    if (avatar || (name.starts_with(kGroupFieldPrefix) && account_seal::is_sealed(f.value))) {
      auto opened = account_seal::open_value(avatar ? account_seal::kAvatarLabel : account_seal::kGroupLabel, name,
                                             f.value, seed);
      if (!opened) continue;
      f.value = std::move(*opened);
    }
    out.emplace(name, std::move(f));
  }
  return out;
}

}  // namespace

namespace profile_sync {

// Kept apart from is_avatar_field because the push order puts these names last, while sealing
// treats both kinds of avatar alike.
bool is_device_avatar_field(std::string_view name) {
  return is_profile_field_name(name) && name.starts_with("device.") && name.ends_with(".avatar");
}

bool is_avatar_field(std::string_view name) { return name == "profile.avatar" || is_device_avatar_field(name); }

}  // namespace profile_sync

// Returns a copy made under the lock, so the caller's set does not follow later passes.
std::set<std::string> FieldSync::server_fields() { return *server_fields_.lock(); }

// Blocks the calling thread until the pass has ended and reports just success or failure; the
// opened fields are discarded.
Status FieldSync::sync_fields(SyncPassHost& host) {
  auto server = host.server();
  if (!server) return fail(server.error());
  auto fields = host.runtime().block_on(pass(host, std::move(*server)));
  if (!fields) return fail(std::move(fields.error()));
  return {};
}

// The order of steps matters: pull, overlay local changes, push and pull, clear dirty marks, then
// merge. An error up to and including the push returns before a dirty mark is cleared, so the
// local changes remain queued for the next pass.
boost::asio::awaitable<Result<std::map<std::string, VersionedField>>> FieldSync::pass(SyncPassHost& host,
                                                                                      sync::SyncServer server) {
  auto material = host.material();
  if (!material) co_return fail(material.error());
  const SyncMaterial& m = *material;
  // A clock before the epoch counts as 0, so no negative time is signed or written.
  const std::int64_t now = std::max<std::int64_t>(host.now_s(), 0);

  // What the server holds comes first: only what is still newer here goes
  // out, and a value taken from the server is never pushed back as this
  // device's (under its writer, at a revision that would roll a newer one back).
  const sync::Identity id{m.account_id, m.device_id, m.signing_seed};
  SyncStore store;
  store.server_keys = *server_fields_.lock();
  auto first = co_await sync::pull_fields(server, id, now);
  if (!first) co_return fail(to_pn_error(std::move(first.error())));
  // Merging leaves store.dirty empty. From here on set_bumped and upsert_merged add the names to
  // push, which is why a value that merely came from the server does not go out again.
  sync::merge_pulled(store, *first);
  *server_fields_.lock() = store.server_keys;
  ServerProfile server_profile;
  for (auto& e : pulled_profile(store, m.account_seed.span(), false)) server_profile.emplace(e.name, std::move(e));

  const LinkState snapshot = host.link();
  // set_bumped counts from the revision just pulled: if the server holds this key at rev 7, it
  // goes out at rev 8. Without the pull it would start at 1 and lose the merge. This name also
  // keeps the store's dirty set from being empty, so each pass that gets here attempts a push.
  store.set_bumped("x25519." + m.device_id, encoding::base64_encode(m.x25519_pub), now, m.device_id);
  // The account's word for that key: a sender seals only to a key it vouched for.
  store.set_bumped(std::string(crypto::mailbox::kVouchFieldPrefix) + m.device_id,
                   crypto::mailbox::vouch_value(m.device_id, m.x25519_pub, m.account_seed.span()), now, m.device_id);

  std::vector<PushRecord> stale;
  const std::vector<PushRecord> profile = profile_records(snapshot, m.account_seed.span(), server_profile, stale);
  // set_bumped overwrites without comparing, so stale records must already be filtered out. If the
  // server's field has rev 5 and ts 3 and the local profile revision is 4, the field goes out with
  // rev 6 and ts 4.
  for (const auto& r : profile) store.set_bumped(r.name, r.value, r.ts, m.device_id);

  std::set<std::string> settled;  // dirty names the server already holds as new or newer
  FieldCopies contact_copies;
  {
    auto c = host.contacts().lock();
    contact_copies = dirty_copies(c->fields, c->dirty);
  }
  for (const auto& [name, field] : contact_copies) {
    if (!newer_than_server(field, store, name)) {
      settled.insert(name);
      continue;
    }
    // Unlike profile values, contacts keep their own rev, ts and writer. The check above has shown
    // that this copy wins the merge.
    store.upsert_merged(name, field);
  }

  FieldCopies group_copies;
  {
    auto g = host.groups().store().lock();
    group_copies = dirty_copies(g->fields, g->dirty);
  }
  for (const auto& [name, field] : group_copies) {
    if (!newer_than_server(field, store, name)) {
      settled.insert(name);
      continue;
    }
    // The sealed value goes into the store alone. group_copies keeps the opened one, which
    // clear_pushed must compare with the group store's own field.
    auto sealed = account_seal::seal_value(account_seal::kGroupLabel, name, field.value, m.account_seed.span());
    if (!sealed) {
      log::warn(kGroupsTarget, {{"field", name}, {"error", sealed.error().display()}},
                "sealing a group sync value failed — NOT pushing it in plaintext");
      continue;
    }
    // Revision, time and writer stay those of the opened field, so sealing does not alter which
    // version wins.
    store.upsert_merged(name, VersionedField{std::move(*sealed), field.rev, field.ts, field.writer});
  }

  // The server names are saved before the result is checked, because a push refused for the field
  // limit also refreshes them.
  auto push = sync::build_push_batch(server, id, store, now);
  auto pushed = co_await std::move(push);
  *server_fields_.lock() = store.server_keys;
  if (!pushed) co_return fail(to_pn_error(std::move(pushed.error())));
  settled.insert(pushed->begin(), pushed->end());

  {
    auto c = host.contacts().lock();
    // Pushed names and names the server already had are cleared together. Names held back for the
    // cap or not sealed are not in settled and stay dirty.
    clear_pushed(c->dirty, c->fields, contact_copies, settled);
  }
  {
    auto g = host.groups().store().lock();
    clear_pushed(g->dirty, g->fields, group_copies, settled);
  }

  // The merge lands on the link as it is now, not on the snapshot, so an
  // edit made while the pass was at the server survives it.
  const std::vector<ProfileFields::Entry> entries = pulled_profile(store, m.account_seed.span());
  bool profile_changed = false;
  auto saved = host.change_link([&](LinkState& link) {
    bool touched = false;
    auto settle = [&](const PushRecord& r) {
      // The mark goes just when the link still holds the very entry that was sent or found stale.
      // If the user changed the field during the pass, the entry differs from source and remains
      // dirty.
      auto it = link.profile.fields.find(r.name);
      if (it != link.profile.fields.end() && it->second == r.source && link.profile.dirty.erase(r.name) > 0)
        touched = true;
    };
    for (const auto& r : profile)
      if (pushed->contains(r.name)) settle(r);
    for (const auto& r : stale) settle(r);
    // Settling has to come first: once the merge replaced an entry, it would no longer equal its
    // source and the comparison would fail.
    if (!link.profile.merge_server_entries(entries, now).empty()) {
      link.refresh_from_profile();
      profile_changed = true;
    }
    return touched || profile_changed;
  });
  // A failure here ends the pass before contacts and groups are merged; the next pass pulls the
  // whole field set again.
  if (!saved) co_return fail(saved.error());
  if (profile_changed) host.notify_roster();

  merge_contacts(host, store);
  merge_groups(host, store, m);
  co_return opened_fields(store, m.account_seed.span());
}

}  // namespace pn::account_link

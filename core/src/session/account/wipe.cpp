/*
 * Clears the account from this device in a fixed order: the key store, the running services and
 * registries, the files on disk, then pairings, friend rows and notifications. Only the key store
 * step can make the wipe fail; later failures are logged and the rest still runs.
 */
#include "session/account/wipe.hpp"

#include <system_error>

#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "platform/fs/private_file.hpp"

namespace pn::account::wipe {

namespace {
}

void remove_store_file(const std::filesystem::path& path) {
  if (auto ec = fs_util::remove_file(path))
    log::warn(log_targets::svc_identity, {{"error", ec.message()}}, "wipe: removing a local store failed");
}

Status wipe_local_stores(IdentityManager& identity, RosterCache& roster_cache, WipeHost& host) {
  // Material, file key and both key store files first: a failure here stops
  // the wipe before anything else is touched. A guest holds no account,
  // only the device key its pairings are made with: that stays.
  if (identity.keystore()->has_account()) {
    // The identity in memory is cleared only after the key store is wiped, so on failure both
    // still stand.
    if (auto r = identity.keystore()->wipe(); !r) return r;
    identity.clear();
  }

  host.stop_signal_client();
  host.stop_heartbeat();
  // Taking the keys empties the contact store, so they are kept here for dropping the friend rows
  // near the end.
  const auto contact_keys = host.take_contact_keys();
  for (auto r : {Registry::FriendDeviceIds, Registry::ProvenDeviceAccounts, Registry::HealCooldowns,
                 Registry::TransferHistory, Registry::ActedOnRevocations})
    host.clear(r);
  roster::drop_cached(roster_cache);
  host.clear(Registry::LanAddressBook);

  const auto& dir = identity.data_dir();
  for (auto name : kStoreFiles) remove_store_file(dir / std::string(name));
  host.clear_link_memo();

  std::error_code ec;
  // Matches are collected first and removed afterwards, so the directory does not change while it
  // is being iterated.
  std::vector<std::filesystem::path> friend_files;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    // A separate error code keeps a failed type check on one entry from ending the whole scan
    // through `ec`.
    std::error_code type_ec;
    if (it->is_directory(type_ec)) continue;
    bool set_aside = false;
    // Matching by prefix catches whatever suffix follows: both "roster.bin.corrupt" and
    // "roster.bin.corrupt.1" are taken.
    for (auto store : kSetAsideStores) set_aside = set_aside || name.starts_with(std::string(store) + ".corrupt");
    if (name.starts_with(kFriendDevicesPrefix) || set_aside) friend_files.push_back(it->path());
  }
  for (const auto& f : friend_files) remove_store_file(f);

  host.clear(Registry::FriendLanSightings);
  host.clear(Registry::DarkAliases);
  host.end_quick_share();

  std::optional<PnError> first_failure;
  for (const auto& id : host.inflight_ceremonies()) {
    // Each pairing is cancelled even after one fails; only the first error is kept for the log.
    if (auto r = host.cancel_pairing(id); !r && !first_failure) first_failure = r.error();
  }
  if (first_failure)
    log::warn(log_targets::svc_identity, {{"err", first_failure->display()}},
              "wipe: an in-flight pairing would not cancel");

  for (const auto& key : contact_keys) host.drop_friend_rows(key);
  host.notify_friends_changed();
  host.notify_groups_changed();
  host.forget_shares();
  host.restart_discovery();
  return {};
}

}  // namespace pn::account::wipe

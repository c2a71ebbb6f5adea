#pragma once
// The local wipe: removes everything that ties this device to its account,
// from memory and from disk, so it starts again as if new. The identity's
// own stores are cleared here; the session's other registries and services
// through WipeHost (the session's is wipe_host.hpp).

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "domain/pn_error.hpp"
#include "identity/manager.hpp"
#include "identity/roster_store.hpp"

namespace pn::account::wipe {

// The per-account registries the wipe empties, each behind its own lock, in
// the order the wipe empties them.
enum class Registry : std::uint8_t {
  FriendDeviceIds,       // "friend device ids lock"
  ProvenDeviceAccounts,  // "proven device accounts lock"
  HealCooldowns,         // "heal cooldowns lock"
  TransferHistory,       // "transfer history lock"
  // "acted-on revocations lock": the next account's revocations are new.
  ActedOnRevocations,
  LanAddressBook,        // "lan address book lock"
  FriendLanSightings,    // "friend lan sightings lock"
  DarkAliases,           // "dark aliases lock"
};

class WipeHost {
 public:
  virtual ~WipeHost() = default;
  // Stops the signalling client and clears its listeners, subscriptions,
  // TURN credentials and online flags.
  virtual void stop_signal_client() = 0;
  virtual void stop_heartbeat() = 0;
  // Under "contact store lock": the keys of all contacts; the store is then empty.
  virtual std::vector<std::string> take_contact_keys() = 0;
  virtual void clear(Registry registry) = 0;
  // Under "link memo lock": the account link memo emptied, its flag cleared,
  // its pending list emptied and both counters zero.
  virtual void clear_link_memo() = 0;
  virtual void end_quick_share() = 0;
  virtual std::vector<std::string> inflight_ceremonies() = 0;
  virtual Status cancel_pairing(const std::string& ceremony_id) = 0;
  virtual void drop_friend_rows(const std::string& contact_key) = 0;
  virtual void notify_friends_changed() = 0;
  virtual void notify_groups_changed() = 0;
  // shares.json is gone; the records in memory must not be written back.
  virtual void forget_shares() = 0;
  virtual void restart_discovery() = 0;
};

// The store files removed after the key store, in order.
inline constexpr std::string_view kStoreFiles[] = {
    "contacts.json",    "groups.json",         "transfer_history.json", "pending_sends.json", "answered_offers.json",
    "shares.json",      "roster.bin",          "lan_addr_book.json",    "server_link.json",
    // The old account's epoch and retired keys would make this device refuse
    // the next account's rotations as stale.
    "rotations.bin",
};
// Stores whose damaged copies were set aside at open; those copies belong to
// the account being wiped as well.
inline constexpr std::string_view kSetAsideStores[] = {"roster.bin", "rotations.bin", "server_link.json"};
inline constexpr std::string_view kFriendDevicesPrefix = "friend_devices.";

// Nothing, or the Keystore error "remove keystore: {}" (then nothing after
// the key store's own step has happened).
Status wipe_local_stores(IdentityManager& identity, RosterCache& roster_cache, WipeHost& host);

// Removes one file; a missing file is fine, another failure is logged.
void remove_store_file(const std::filesystem::path& path);

}  // namespace pn::account::wipe

#pragma once
// One sync pass: pull the account's whole field set, push what this device
// changed that is still newer than the server's (its X25519 key always),
// pull again and hand each merged value to the store that owns it: the
// link's profile, the contacts, the groups. A value taken from the server
// is not this device's edit and is never pushed back. Avatar and group
// values are sealed before they leave and opened when they arrive.

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "domain/crypto/primitives.hpp"
#include "domain/crypto/secret.hpp"
#include "domain/named_mutex.hpp"
#include "domain/pn_error.hpp"
#include "platform/async_runtime/safe_runtime.hpp"
#include "services/account_link/link_state.hpp"
#include "services/account_link/sync/sync_push.hpp"
#include "services/friends/contact_store.hpp"
#include "services/groups/group_store.hpp"

namespace pn::account_link {

// Bytes of profile and device values one pass pushes.
inline constexpr std::size_t kProfilePushBudget = 49152;
// Longest profile or device value a pull may bring in.
inline constexpr std::size_t kPulledProfileValueCap = 4096;

struct SyncMaterial {
  std::string account_id;
  std::string device_id;
  crypto::SecretKey32 account_seed;
  crypto::SecretKey32 signing_seed;
  crypto::PublicKey32 x25519_pub{};
};

// What a pass needs of the session.
class SyncPassHost {
 public:
  virtual ~SyncPassHost() = default;
  virtual Result<sync::SyncServer> server() = 0;
  virtual Result<SyncMaterial> material() = 0;
  virtual std::int64_t now_s() = 0;
  virtual SafeRuntime& runtime() = 0;
  virtual LinkState link() = 0;
  // The link's one writer (load, change, save under its lock).
  virtual Result<bool> change_link(const std::function<bool(LinkState&)>& change) = 0;
  virtual Mutex<ContactStore>& contacts() = 0;
  virtual Status persist_contacts() = 0;
  virtual void forget_friend_devices(const std::string& account_id) = 0;
  virtual GroupStoreCell& groups() = 0;
  virtual void notify_roster() = 0;
  virtual void notify_friends_changed() = 0;
  virtual void notify_groups_changed() = 0;
};

namespace profile_sync {
bool is_device_avatar_field(std::string_view name);
bool is_avatar_field(std::string_view name);
}  // namespace profile_sync

// The session's memory of which names the server holds, between passes.
class FieldSync {
 public:
  // One pass over the host's server, blocking on the host's runtime.
  Status sync_fields(SyncPassHost& host);
  // One pass over `server`: the account's fields as the pull left them,
  // sealed values opened (one that does not open is left out).
  boost::asio::awaitable<Result<std::map<std::string, VersionedField>>> pass(SyncPassHost& host,
                                                                             sync::SyncServer server);
  std::set<std::string> server_fields();

 private:
  Mutex<std::set<std::string>> server_fields_{"sync server fields lock"};
};

}  // namespace pn::account_link

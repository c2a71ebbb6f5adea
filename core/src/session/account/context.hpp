#pragma once
// What the account services ask of the program around them, and nothing
// more; the account server, the peers, the revocations and profile gossip
// they take as those services' own interfaces.

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "domain/named_mutex.hpp"
#include "domain/pn_error.hpp"
#include "identity/cert/device_cert.hpp"
#include "services/friends/contact_store.hpp"
#include "services/friends/friend_events.hpp"
#include "services/groups/group_store.hpp"

namespace pn::account {

using FriendDeviceIds = Mutex<std::unordered_map<std::string, std::vector<FriendDevice>>>;

// The friends' stores a field-sync pass writes besides the link. Each
// handle keeps its owner while it is held, for one pass.
struct FriendStores {
  std::shared_ptr<Mutex<ContactStore>> contacts;
  std::shared_ptr<FriendDeviceIds> friend_devices;
  std::shared_ptr<GroupStoreCell> groups;
  std::shared_ptr<FriendEvents> friend_events;
};

class AccountContext {
 public:
  virtual ~AccountContext() = default;
  // None once the stores' owner is gone.
  virtual std::optional<FriendStores> friend_stores() = 0;
  // This device first, then the others by id; NoAccount without an identity.
  virtual Result<std::vector<SignedCertBody>> roster_snapshot() = 0;
  // The page hears of the roster and the profile as they stand.
  virtual void notify_roster_listener() = 0;
};

}  // namespace pn::account

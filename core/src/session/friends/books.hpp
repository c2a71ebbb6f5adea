#pragma once
// The friend graph as this device holds it: the contacts store, the
// friends' known devices with their X25519 keys and the devices that proved
// their account, each behind its own lock. The friends service changes them;
// the core session holds the same books for the stores' other readers (the
// field sync, the wipe, the peers service).

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "domain/named_mutex.hpp"
#include "services/friends/contact_store.hpp"
#include "services/pairing/pairing_service.hpp"

namespace pn::friends {

inline constexpr std::size_t kProvenDeviceCap = 512;

using FriendDeviceIds = std::unordered_map<std::string, std::vector<FriendDevice>>;

struct FriendBooks {
  explicit FriendBooks(ContactStore loaded = {}) : contacts("contact store lock", std::move(loaded)) {}
  FriendBooks(const FriendBooks&) = delete;
  FriendBooks& operator=(const FriendBooks&) = delete;

  Mutex<ContactStore> contacts;
  Mutex<FriendDeviceIds> devices{"friend device ids lock"};
  Mutex<BoundedMap<std::string>> proven{"proven device accounts lock", kProvenDeviceCap};
};

}  // namespace pn::friends

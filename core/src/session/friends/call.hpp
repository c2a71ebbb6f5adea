#pragma once
// One verb's hold on the server: the client and this device's identity,
// whose seeds sign the requests and are wiped with the call.

#include <memory>

#include "session/friends/friends_service.hpp"

namespace pn::friends {

struct FriendsService::Call {
  std::shared_ptr<FriendsApi> api;
  FriendIdentity id;

  Signer signer() const { return Signer{id.account_id, id.device_id, id.device_seed.span()}; }
};

}  // namespace pn::friends

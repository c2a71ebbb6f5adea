#pragma once
// What the friends service, the groups sync and the presence handling of
// friend accounts report to the desktop, one FriendEvent per call.

#include <cstdint>
#include <string>
#include <utility>

namespace pn {

struct FriendEvent {
  enum class Kind : std::uint8_t { FriendRequest, FriendAccepted, FriendPresence, FriendsChanged, GroupsChanged };
  Kind kind = Kind::FriendsChanged;
  std::string account;  // FriendRequest: the requesting account; FriendAccepted, FriendPresence
  bool online = false;  // FriendPresence

  static FriendEvent request(std::string from) { return {Kind::FriendRequest, std::move(from), false}; }
  static FriendEvent accepted(std::string account) { return {Kind::FriendAccepted, std::move(account), false}; }
  static FriendEvent presence(std::string account, bool online) {
    return {Kind::FriendPresence, std::move(account), online};
  }
  static FriendEvent friends_changed() { return {Kind::FriendsChanged, {}, false}; }
  static FriendEvent groups_changed() { return {Kind::GroupsChanged, {}, false}; }
};

class FriendEventListener {
 public:
  virtual ~FriendEventListener() = default;
  virtual void on_event(FriendEvent event) = 0;
};

}  // namespace pn

#pragma once
// The friends as the page's friend commands reach them: the friend list and
// the relations over the account server (blocking: plain threads only);
// what the session hands out instead of the service.

#include <string>
#include <vector>

#include "domain/pn_error.hpp"
#include "services/friends/relations.hpp"
#include "wires/server_api/ops_friends.hpp"

namespace pn::friends {

// One row of the friend list: the friends snapshot and the refresh's result.
struct FriendSnapshotRow {
  std::string account_id;
  std::string handle;
  bool online = false;
  bool auto_accept = false;
  friend bool operator==(const FriendSnapshotRow&, const FriendSnapshotRow&) = default;
};

class FriendsVerbs {
 public:
  virtual ~FriendsVerbs() = default;
  // The friend-level contacts in key order with their online state.
  virtual std::vector<FriendSnapshotRow> friends_snapshot() = 0;
  // The account id the request went to.
  virtual Result<std::string> send_friend_request(const std::string& handle_or_username) = 0;
  virtual Result<std::vector<server_api::FriendRequestEntry>> list_friend_requests() = 0;
  // On acceptance the requester's key is pinned as a friend (even over a
  // local block: this is the user's own answer), announced and persisted,
  // its access list mirrored and its devices swept; a decline persists only.
  virtual Status respond_friend_request(const std::string& account_id, bool accept) = 0;
  virtual Status unfriend(const std::string& account_id) = 0;
  virtual Status block_account(const std::string& account_id) = 0;
  virtual Status unblock_account(const std::string& account_id) = 0;
  virtual Result<std::vector<FriendDeviceKey>> list_friend_devices(const std::string& account_id) = 0;
  virtual Result<std::vector<std::string>> get_friend_device_acl(const std::string& account_id) = 0;
  virtual Status set_friend_device_acl(const std::string& account_id, const std::vector<std::string>& device_ids) = 0;
  virtual Status set_friend_auto_accept(const std::string& account_id, bool auto_accept) = 0;
  // The friends refresh: converges the store on the server's listing and
  // answers the friend list.
  virtual Result<std::vector<FriendSnapshotRow>> refresh_friends() = 0;
};

}  // namespace pn::friends

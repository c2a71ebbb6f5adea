#pragma once
// What the signalling client hands the friends service: the server's pushes
// other than this account's device presence, the friends' presence the
// heartbeat's answer carries, the friend accounts its presence subscription
// names, the relay-listener sweep once it registered, a relayed sender no
// listener serves, and its stop.

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ports/friend_event_listener.hpp"
#include "wires/server_api/ops_presence.hpp"
#include "wires/signal/client.hpp"

namespace pn::friends {

class SignalSide {
 public:
  virtual ~SignalSide() = default;
  // One push, in arrival order; returns once it is handled.
  virtual boost::asio::awaitable<void> on_push(signalling::SignalPush push) = 0;
  virtual void on_heartbeat_presence(const server_api::FriendPresence& entry) = 0;
  // Where the heartbeat's friend requests go.
  virtual std::shared_ptr<FriendEventListener> events() = 0;
  // The friend-level accounts, in key order.
  virtual std::vector<std::string> friend_accounts() = 0;
  // Relay listeners for every friend's devices.
  virtual void sweep_friends() = 0;
  // A device nobody listens to relayed chunks here: when a friend discloses
  // it, it gets its listener (looked up off the caller's thread).
  virtual void relay_sender_unknown(const std::string& device_id) = 0;
  // The client stopped: the push-driven removals' budget starts over.
  virtual void client_stopped() = 0;
};

}  // namespace pn::friends

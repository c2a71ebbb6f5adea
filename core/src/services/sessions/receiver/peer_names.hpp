#pragma once
// Who a receive's history record names: a friend's session names the
// friend's account and handle, any other the caller's fallback account and
// the sender's device name.

#include <optional>
#include <string>

#include "ports/incoming_nearby_listener.hpp"

namespace pn::sessions {

struct PeerNames {
  std::optional<std::string> account_id;
  std::string display_name;
  friend bool operator==(const PeerNames&, const PeerNames&) = default;
};

PeerNames peer_names(const IncomingNearbySession& session, const std::optional<std::string>& fallback_account_id);

}  // namespace pn::sessions

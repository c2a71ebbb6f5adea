#pragma once
// Who a receive's history record names: a friend's session names the
// friend's account and handle, any other the caller's fallback account and
// the sender's device name.

#include <optional>
#include <string>

namespace pn::sessions {

// The page's description of an incoming session.
struct IncomingNearbySession {
  std::string session_id;
  std::string sender_device_id;
  std::string sender_name;
  std::string sender_device_type;
  std::string sender_tls_cert_fp;
  std::optional<std::string> friend_account_id;
  std::optional<std::string> friend_handle;
};

struct PeerNames {
  std::optional<std::string> account_id;
  std::string display_name;
  friend bool operator==(const PeerNames&, const PeerNames&) = default;
};

PeerNames peer_names(const IncomingNearbySession& session, const std::optional<std::string>& fallback_account_id);

}  // namespace pn::sessions

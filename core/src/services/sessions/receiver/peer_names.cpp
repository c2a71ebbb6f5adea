/*
 * Chooses the names by whether a friend account id is set; a friend without a handle shows
 * sender_name.
 */
#include "services/sessions/receiver/peer_names.hpp"

namespace pn::sessions {

PeerNames peer_names(const IncomingNearbySession& session, const std::optional<std::string>& fallback_account_id) {
  if (session.friend_account_id)
    return {session.friend_account_id, session.friend_handle.value_or(session.sender_name)};
  return {fallback_account_id, session.sender_name};
}

}  // namespace pn::sessions

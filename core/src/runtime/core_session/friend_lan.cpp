// The beacons' verbs as the root's contexts call them: nearby discovery's
// FriendBeacons.
#include "runtime/core_session/core_session.hpp"
#include "runtime/core_session/nearby_routing.hpp"
#include "services/discovery/nearby/advertiser.hpp"
#include "session/nearby_lan/friend_beacons.hpp"

namespace pn::friend_lan {

std::optional<std::pair<std::string, std::string>> match_friend_sighting(CoreSession& s,
                                                                         const std::vector<std::string>& tokens,
                                                                         std::string_view label) {
  return s.friend_beacons().match(tokens, label);
}

std::vector<std::string> beacon_tokens(CoreSession& s, bool dark) { return s.friend_beacons().tokens(dark); }

std::optional<nearby::DarkAnnounce> dark_announce(CoreSession& s, std::span<const std::uint8_t, 32> alias_salt) {
  return s.friend_beacons().dark_announce(alias_salt);
}

SightingResolution resolve_sighting(CoreSession& s, NearbyDevice device) {
  return s.friend_beacons().resolve(std::move(device));
}

}  // namespace pn::friend_lan

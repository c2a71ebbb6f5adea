#pragma once
// The lanes both devices could use, as this device sees them from the two
// capability records and the peer's offers; local reachability plays no part.

#include <string_view>
#include <vector>

#include "domain/wire/control/path_messages.hpp"
#include "services/sessions/guidance/state.hpp"

namespace pn::guidance {

std::vector<Lane> feasible_lanes(const control::PeerWifiCapsAdv& local, const control::PeerWifiCapsAdv& peer,
                                 std::string_view local_id, std::string_view peer_id, bool peer_offers_lan,
                                 bool peer_offers_server_p2p);

}  // namespace pn::guidance

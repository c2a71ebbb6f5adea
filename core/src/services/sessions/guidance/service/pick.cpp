#include "services/sessions/guidance/service/pick.hpp"

#include <variant>

#include "services/peer_wifi/lanes.hpp"

namespace pn::guidance {

std::vector<Lane> feasible_lanes(const control::PeerWifiCapsAdv& local, const control::PeerWifiCapsAdv& peer,
                                 std::string_view local_id, std::string_view peer_id, bool peer_offers_lan,
                                 bool peer_offers_server_p2p) {
  std::vector<Lane> lanes;
  if (peer_offers_lan) lanes.push_back(Lane::LanDirect);
  if (std::holds_alternative<peer_wifi::Elected>(peer_wifi::elect_lane(local, peer, local_id, peer_id)))
    lanes.push_back(Lane::PeerWifi);
  if (peer_offers_server_p2p) lanes.push_back(Lane::ServerP2p);
  return lanes;
}

}  // namespace pn::guidance

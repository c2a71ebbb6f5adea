// The calls that forward a wire that came up and a beacon sighting to device
// discovery's beacon rows.
#include "runtime/core_session/core_session.hpp"
#include "runtime/core_session/nearby_routing.hpp"
#include "session/discovery/beacon_rows.hpp"
#include "session/discovery/device_discovery.hpp"

namespace pn::unified {

void on_control_wire_up(const std::shared_ptr<CoreSession>& s, const std::string& device_id,
                        bool sibling_authenticated) {
  s->device_discovery().beacons().wire_up(device_id, sibling_authenticated);
}

void resolve_unified_device(CoreSession& s, const std::array<std::uint8_t, 8>& token, const std::string& address,
                            std::int32_t rssi, bool visible_beacon) {
  s.device_discovery().beacons().sighting(token, address, rssi, visible_beacon);
}

}  // namespace pn::unified

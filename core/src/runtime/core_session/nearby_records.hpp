#pragma once
// The records a nearby session runs under: a completed pairing, or a live
// quick share with the device (its ceremony made a pairing record too).

#include <optional>
#include <string>
#include <vector>

#include "services/pairing/pairing_service.hpp"

namespace pn {
class CoreSession;
namespace core_session {

// Completed pairings first, then the live quick shares.
std::vector<PairingRecord> nearby_session_records(CoreSession& s);

struct NearbySessionRecord {
  PairingRecord record;
  std::optional<boost::asio::ip::tcp::endpoint> peer_addr;  // a quick share's
  bool quick_share = false;
};
// The device's pairing, else its live quick share (which counts as activity).
std::optional<NearbySessionRecord> nearby_session_record(CoreSession& s, const std::string& device_id);

}  // namespace core_session
}  // namespace pn

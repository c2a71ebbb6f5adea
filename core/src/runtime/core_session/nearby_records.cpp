#include "runtime/core_session/nearby_records.hpp"

#include "runtime/core_session/core_session.hpp"
#include "session/peers/peers_service.hpp"
#include "services/quick_share/quick_share.hpp"

namespace pn::core_session {

std::vector<PairingRecord> nearby_session_records(CoreSession& s) { return s.peers().nearby_records(); }

}  // namespace pn::core_session

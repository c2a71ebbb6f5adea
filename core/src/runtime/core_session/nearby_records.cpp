#include "runtime/core_session/nearby_records.hpp"

#include "runtime/core_session/core_session.hpp"
#include "services/quick_share/quick_share.hpp"

namespace pn::core_session {

std::vector<PairingRecord> nearby_session_records(CoreSession& s) {
  auto out = s.pairing->completed_records();
  auto q = s.pairing->quick_records.lock();
  for (const auto& [peer, r] : q->map) out.push_back(r.pairing);
  return out;
}

std::optional<NearbySessionRecord> nearby_session_record(CoreSession& s, const std::string& device_id) {
  if (auto r = s.pairing->record_for_peer(device_id)) return NearbySessionRecord{std::move(*r), std::nullopt, false};
  if (s.quick_share())
    if (auto q = s.quick_share()->record_for_peer(device_id))
      return NearbySessionRecord{std::move(q->pairing), q->peer_addr, true};
  return std::nullopt;
}

}  // namespace pn::core_session

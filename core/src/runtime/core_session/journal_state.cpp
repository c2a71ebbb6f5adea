#include "runtime/core_session/journal_state.hpp"

#include "runtime/core_session/core_session.hpp"
#include "session/nearby_send/nearby_send_service.hpp"
#include "wires/ble/service.hpp"

namespace pn::journal_state {

Provider provider_for(CoreSession& s) {
  Provider p;
  p.ble_advertising = s.ble_control->advertising_cell();
  p.ble_scanning = s.ble_control->scanning_cell();
  p.local_candidates = s.neighbours().local_candidates;
  p.send_sessions = s.nearby_send().send_views();
  p.recv_sessions = s.nearby.recv_sessions;
  p.active_outbound_send_ids = s.nearby_send().active_send_ids().set();
  p.pairing = s.pairing;
  p.journals = &s.journals();
  return p;
}

}  // namespace pn::journal_state

// The session's offer verb: the offer sends'.
#include "runtime/core_session/core_session.hpp"
#include "session/wiring/offer_sends.hpp"

namespace pn {

void CoreSession::on_offer_line(const ControlMessage& line, const std::string& peer_device_id) {
  offer_sends_->on_offer_line(line, peer_device_id);
}

}  // namespace pn

// The session's verb of the transfer history that spans the settings and
// the offers' lanes: a record marked seen and its read receipt.
#include "runtime/core_session/core_session.hpp"
#include "session/offers/offer_lanes.hpp"
#include "session/offers/read_receipt.hpp"
#include "session/peers/peers_service.hpp"
#include "session/settings/settings_service.hpp"

namespace pn {

Status CoreSession::mark_transfer_seen(const std::string& id) {
  auto marked = settings_->mark_history_seen(id);
  if (!marked) return fail(marked.error());
  if (!*marked) return {};
  // Back to the sender over the offers' LAN and relay lanes.
  read_receipt::start_for_seen(settings_->read_receipts_enabled(), *peers_, weak_from_this(), offer_lanes_, **marked,
                               ControlMessage(control::TransferSeen{id}));
  return {};
}

}  // namespace pn

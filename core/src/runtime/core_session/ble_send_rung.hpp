#pragma once
// What a send to a paired device asks of its BLE link: the Ble rung of the
// anchor ladder, the link's vouching for a peer with no record, and the
// seal-salt advert the peer wrote when the link came up.

#include <string>

#include "services/sessions/outbound/ladder.hpp"

namespace pn {
class CoreSession;
}

namespace pn::core_session {

// The held link to a paired peer, its lines leased to the send (a fresh
// dial when none is held); skipped without a record or a remembered handle.
// Blocks: offload threads only.
outbound::RungOutcome open_ble_rung(CoreSession& s, const std::string& peer, bool has_record);
// A live link on the peer's remembered BLE handle vouches for it.
bool ble_vouches(CoreSession& s, const std::string& peer);
void accept_ble_salt_advert(CoreSession& s, const std::string& peer);

}  // namespace pn::core_session

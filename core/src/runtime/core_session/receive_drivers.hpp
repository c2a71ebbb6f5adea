#pragma once
// Installs the core session's receive drivers and the receive guidance when
// the nearby receiver starts.

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "services/sessions/receiver/receiver_state.hpp"

namespace pn {
class CoreSession;
}

namespace pn::core_session {

// A history-notice slot for the receiver's histories: each notice goes to
// the session's offer listener of the moment, the session held weakly.
std::shared_ptr<sessions::OfferListenerSlot> history_notice_slot(CoreSession& session);

// The paired device whose pairing key opens the MAC of a LAN connection's
// leading seal-salt advert; "lan-unresolved" when none does.
std::string lan_peer_of_salt(CoreSession& session, const std::optional<std::array<std::uint8_t, 16>>& salt,
                             const std::optional<::pn::sessions::SaltMac>& mac);

// The nearby receive driver (unless one is installed), the receive guidance,
// the pair-state handler and the quick-share end of the receiver's sessions.
void install_receive_drivers(CoreSession& session, const std::shared_ptr<const sessions::AcceptContext>& ctx,
                             sessions::NearbyReceiver& receiver);

}  // namespace pn::core_session

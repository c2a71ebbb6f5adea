#pragma once
// The program's side of the peer Wi-Fi service: its context over the
// session, held weakly.

#include <memory>

#include "session/peer_wifi/context.hpp"

namespace pn {
class CoreSession;
}

namespace pn::core_session {

std::shared_ptr<peer_wifi_service::PeerWifiServiceContext> make_peer_wifi_context(std::weak_ptr<CoreSession> session);

}  // namespace pn::core_session

#pragma once
// The core session's side of the pair-state exchange: the context its
// engine asks (held weakly), and the operations the control layer and the
// BLE wire run, forwarded to the engine.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "ports/transports/control_transport.hpp"
#include "ports/session_owner.hpp"
#include "session/pair_state/context.hpp"

namespace pn {
class CoreSession;
}

namespace pn::pair_state_glue {

std::shared_ptr<pair_state::PairStateContext> make_context(std::weak_ptr<CoreSession> session,
                                                           std::shared_ptr<Clock> clock);

// A malformed carrier is written to standard error with its connection and
// dropped; a sound one goes to the session's pair-state engine.
asio::awaitable<void> handle_pair_state_line(CoreSession& session, PairStateLine line);

}  // namespace pn::pair_state_glue

namespace pn::pair_state::heartbeat {

// Returns at once when the peer's last heartbeat is more recent than the
// interval; otherwise runs one attempt and returns when it is over.
asio::awaitable<void> run(CoreSession& session, std::string peer_id, ControlTransportHandle transport);

}  // namespace pn::pair_state::heartbeat

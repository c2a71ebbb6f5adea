#pragma once
// The core session's side of the pair-state exchange: received carriers go
// through the framing checks to the pair-state engine, and heartbeats to a
// peer are paced by the session's "heartbeat lock" record before the engine
// makes its attempt.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "ports/transports/control_transport.hpp"
#include "ports/session_owner.hpp"

namespace pn {
class CoreSession;
}

namespace pn::pair_state_glue {

// A malformed carrier is written to standard error with its connection and
// dropped; a sound one goes to the installed engine (none: a debug line).
asio::awaitable<void> handle_pair_state_line(CoreSession& session, PairStateLine line);

}  // namespace pn::pair_state_glue

namespace pn::pair_state::heartbeat {

// Returns at once when the peer's last heartbeat is more recent than the
// interval, or when no pair-state engine is installed; otherwise runs one
// attempt and returns when it is over.
asio::awaitable<void> run(CoreSession& session, std::string peer_id, ControlTransportHandle transport);

}  // namespace pn::pair_state::heartbeat

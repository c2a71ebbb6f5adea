#pragma once
// The guidance registry: one process-wide map from a session id text (32
// lowercase hex characters) to the session's tracked negotiation, behind the
// "guidance registry lock". So far a negotiation records which control wire
// the session's mirror made active; the path pick adds its own fields.

#include <cstddef>
#include <optional>
#include <string_view>

#include "ports/transports/control_transport.hpp"

namespace pn::guidance {

// Negotiations held before a new one evicts the oldest idle one.
inline constexpr std::size_t kNegotiationCap = 64;

// Records `kind` as the active control wire of the session `key`, creating
// its negotiation under the cap when absent.
void record_active_wire(std::string_view key, ControlWireKind kind);

// The wire last recorded for the session; none when it has no negotiation or
// no wire was recorded.
std::optional<ControlWireKind> recorded_active_wire(std::string_view key);

// Negotiations held now.
std::size_t tracked_negotiations();

}  // namespace pn::guidance

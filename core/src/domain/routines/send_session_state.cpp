/*
 * Builds journal text for send sessions: the state name goes into an entry beside a shortened id,
 * and a busy entry carries no state at all.
 */
#include "domain/routines/send_session_state.hpp"

#include <fmt/format.h>

namespace pn {

std::string_view send_session_state_text(SendSessionState state) {
  switch (state) {
    case SendSessionState::Pending: return "Pending";
    case SendSessionState::Active: return "Active";
    case SendSessionState::Paused: return "Paused { by: LocalUser }";
    case SendSessionState::Resuming: return "Resuming";
    case SendSessionState::Completed: return "Completed";
    case SendSessionState::Failed: return "Failed";
    case SendSessionState::Cancelled: return "Cancelled";
    case SendSessionState::PinFailed: return "PinFailed";
  }
  // Reached by a value outside the enumerators.
  return "?";
}

// An id shorter than 8 characters is used whole; "0123456789" with Active and "p" gives
// "01234567:Active:p".
std::string send_session_entry(std::string_view session_id, SendSessionState state, std::string_view path_text) {
  return fmt::format("{}:{}:{}", session_id.substr(0, 8), send_session_state_text(state), path_text);
}

std::string busy_send_session_entry(std::string_view session_id) {
  return fmt::format("{}:busy", session_id.substr(0, 8));
}

}  // namespace pn

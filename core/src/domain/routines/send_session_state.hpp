#pragma once
// The state of a running send session and its entry in the journal state.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "domain/named_mutex.hpp"

namespace pn {

enum class SendSessionState : std::uint8_t {
  Pending,
  Active,
  Paused,  // paused by the local user, the only one who can
  Resuming,
  Completed,
  Failed,
  Cancelled,
  PinFailed,
};

// "Pending", "Active", "Paused { by: LocalUser }", "Resuming", ...
std::string_view send_session_state_text(SendSessionState state);

// "<first 8 of id>:<state text>:<path text>".
std::string send_session_entry(std::string_view session_id, SendSessionState state, std::string_view path_text);
// "<first 8 of id>:busy".
std::string busy_send_session_entry(std::string_view session_id);

// The entry of one session, never waiting for its lock: `describe` turns the
// locked session into its state and its data path's text.
template <class Session, class Describe>
std::string send_session_entry(std::string_view session_id, Mutex<Session>& session, Describe describe) {
  auto guard = session.try_lock();
  if (!guard) return busy_send_session_entry(session_id);
  const std::pair<SendSessionState, std::string> d = describe(**guard);
  return send_session_entry(session_id, d.first, d.second);
}

}  // namespace pn

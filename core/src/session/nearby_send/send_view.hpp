#pragma once
// An outbound send session as the diagnostics and the journal state see it.

#include <optional>
#include <string>

#include "domain/routines/send_session_state.hpp"

namespace pn {

class SendSession {
 public:
  virtual ~SendSession() = default;
  struct View {
    SendSessionState state = SendSessionState::Pending;
    std::string rung;  // the name the current path reports
  };
  // Never waits: nothing while the session's own lock is held elsewhere
  // (or was left poisoned).
  virtual std::optional<View> try_view() = 0;
};

}  // namespace pn

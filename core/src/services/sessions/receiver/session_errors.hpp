#pragma once
// The receive side's errors as PnError values, through the sessions layer's
// kinds (their texts are fixed there).

#include <string>

#include "domain/pn_error.hpp"
#include "domain/session_error.hpp"

namespace pn::sessions {

inline PnError session_err(SessionError::Kind kind, std::string text = {}) {
  return PnError::from_session_error(SessionError::of(kind, std::move(text)));
}

}  // namespace pn::sessions

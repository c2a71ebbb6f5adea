#pragma once
// The journal state provider over this session's parts (session/wiring/journal_state).

#include "session/wiring/journal_state.hpp"

namespace pn {
class CoreSession;
}

namespace pn::journal_state {

Provider provider_for(CoreSession& session);

}  // namespace pn::journal_state

#pragma once
// The journal state provider over this session's parts (session/journal_state).

#include "session/journal_state.hpp"

namespace pn {
class CoreSession;
}

namespace pn::journal_state {

Provider provider_for(CoreSession& session);

}  // namespace pn::journal_state

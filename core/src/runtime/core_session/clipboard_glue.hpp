#pragma once
// The program's side of clipboard sync: its context over the session, held weakly.

#include <memory>

#include "session/clipboard/context.hpp"

namespace pn {
class CoreSession;
}

namespace pn::core_session {

std::shared_ptr<clipboard_sync::ClipboardContext> make_clipboard_context(std::weak_ptr<CoreSession> session);

}  // namespace pn::core_session

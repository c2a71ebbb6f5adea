#pragma once
// The session's side of the nearby send service: its context, holding the
// session weakly.

#include <memory>

namespace pn {
class CoreSession;
}
namespace pn::nearby_send {
class NearbySendContext;
}

namespace pn::core_session {

std::shared_ptr<nearby_send::NearbySendContext> make_nearby_send_context(std::weak_ptr<CoreSession> session);

}  // namespace pn::core_session

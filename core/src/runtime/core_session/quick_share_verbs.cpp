// The quick-share verbs the commands and the wipe call on the session; the
// others are the quick-share service's (`quick_share_service()`).
#include "runtime/core_session/core_session.hpp"
#include "session/quick_share/quick_share_service.hpp"

namespace pn {

void CoreSession::set_quick_share_listener(std::shared_ptr<QuickShareListener> listener) {
  *pairing->quick_listener.lock() = std::move(listener);
}

quick_share::QuickShareVerbs& CoreSession::quick_share_service() const { return *quick_share_service_; }

void CoreSession::end_quick_share() { quick_share_service_->end(); }

}  // namespace pn

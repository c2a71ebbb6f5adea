// The core session's quick-share verbs, forwarded to the quick-share service.
#include "runtime/core_session/core_session.hpp"
#include "session/quick_share/quick_share_service.hpp"

namespace pn {

void CoreSession::set_quick_share_listener(std::shared_ptr<QuickShareListener> listener) {
  *pairing->quick_listener.lock() = std::move(listener);
}

void CoreSession::supersede_quick_share() { quick_share_service_->supersede(); }

void CoreSession::cancel_quick_share() { quick_share_service_->cancel(); }

void CoreSession::end_quick_share() { quick_share_service_->end(); }

Result<QuickShareCode> CoreSession::quick_share_show() { return quick_share_service_->show(); }

Result<std::string> CoreSession::quick_share_begin_from_scan(const std::string& payload) {
  return quick_share_service_->begin_from_scan(payload);
}

Result<std::string> CoreSession::quick_share_begin_from_code(const std::string& code) {
  return quick_share_service_->begin_from_code(code);
}

}  // namespace pn

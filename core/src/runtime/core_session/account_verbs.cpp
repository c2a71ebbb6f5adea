// The session's verbs of the account family (the account server, the
// signalling client and presence): each forwards to its service.
#include "runtime/core_session/core_session.hpp"
#include "session/signal/signal_service.hpp"

namespace pn {

Presence* CoreSession::presence() { return signal_.get(); }

void CoreSession::clear_signal_server() { signal_->clear_server(); }

Status CoreSession::set_signal_server_url(const std::string& url) { return signal_->set_server_url(url); }

Status CoreSession::set_signal_server(const std::string& url) { return signal_->restart_at(url); }

Result<std::optional<ControlTransportHandle>> CoreSession::open_server_anchor(const std::string& peer) {
  return signal_->open_server_anchor(peer);
}

Result<std::optional<ControlTransportHandle>> CoreSession::open_same_account_server_anchor(const std::string& peer) {
  return signal_->open_same_account_server_anchor(peer);
}

}  // namespace pn

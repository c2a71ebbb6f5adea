// The session's side of the account family's contexts: only what the
// session itself still holds (its listener registries and the services of
// other families), each call holding the session for itself alone.
#include "runtime/core_session/core_session.hpp"
#include "session/account_server/account_server.hpp"
#include "session/signal/signal_service.hpp"

namespace pn {

namespace {

class SessionAccountServerContext final : public account_server::AccountServerContext {
 public:
  explicit SessionAccountServerContext(std::weak_ptr<CoreSession> s) : s_(std::move(s)) {}

  void link_revoked(const std::string& account_id, const std::string& label) override {
    auto s = s_.lock();
    if (!s) return;
    if (auto* p = s->presence()) p->stop_heartbeat();
    std::shared_ptr<RosterListener> listener = *s->roster_listener.lock();
    if (listener) listener->on_account_revoked(account_id, label);
  }

 private:
  const std::weak_ptr<CoreSession> s_;
};

}  // namespace

std::shared_ptr<account_server::AccountServerContext> make_account_server_context(std::weak_ptr<CoreSession> session) {
  return std::make_shared<SessionAccountServerContext>(std::move(session));
}

}  // namespace pn

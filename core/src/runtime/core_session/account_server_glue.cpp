// The account server's adapters ask the session for a client; they hold it
// weakly, so a closed session fails the call without a request.
#include "runtime/core_session/core_session.hpp"
#include "runtime/core_session/server_heal.hpp"
#include "identity/keystore/store.hpp"
#include "platform/async_runtime/safe_runtime.hpp"
#include "session/account_server/account_server.hpp"

namespace pn {

namespace {

class SessionAccountServerHost final : public account_server::AccountServerHost {
 public:
  explicit SessionAccountServerHost(std::weak_ptr<CoreSession> session) : session_(std::move(session)) {}

  Result<HealingServerApi> client() override {
    auto s = session_.lock();
    if (!s) return fail(ErrorKind::Transport, std::string(account_server::kNotStarted));
    return server_api::pool::checked_client(*s);
  }

 private:
  const std::weak_ptr<CoreSession> session_;
};

}  // namespace

std::shared_ptr<account_server::AccountServerHost> make_account_server_host(std::weak_ptr<CoreSession> session) {
  return std::make_shared<SessionAccountServerHost>(std::move(session));
}

std::shared_ptr<recovery::EscrowServer> CoreSession::escrow_server() const {
  return account_server_ ? account_server_->escrow_server() : nullptr;
}

}  // namespace pn

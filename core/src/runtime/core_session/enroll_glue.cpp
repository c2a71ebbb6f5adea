// The enrollment service's context: the account-change follow-up, which
// only the session runs. Holds the session weakly.
#include "platform/thread/os_thread.hpp"
#include "runtime/core_session/account_change.hpp"
#include "runtime/core_session/core_session.hpp"
#include "session/enroll/context.hpp"

namespace pn {

namespace {

class SessionEnrollContext final : public enroll::EnrollContext {
 public:
  explicit SessionEnrollContext(std::weak_ptr<CoreSession> session) : session_(std::move(session)) {}

  // A join ends on a runtime worker and restarting discovery may wait on
  // the runtime, so the follow-up starts from a plain thread.
  void account_changed() override {
    auto session = session_.lock();
    if (!session) return;
    // Before the page hears of the join: a send to this device may follow at once.
    account_change::refresh_listeners(*session);
    auto thread = spawn_os_thread("pn-account-chg", [weak = session_] {
      if (auto s = weak.lock()) account_change::spawn_after_account_change(s);
    });
    if (!thread) panic("failed to spawn thread");
    thread->detach();
  }

 private:
  const std::weak_ptr<CoreSession> session_;
};

}  // namespace

std::shared_ptr<enroll::EnrollContext> make_enroll_context(std::weak_ptr<CoreSession> session) {
  return std::make_shared<SessionEnrollContext>(std::move(session));
}

}  // namespace pn

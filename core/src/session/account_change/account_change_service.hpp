#pragma once
// After the account changed under this device: the running listeners take
// the new identity, discovery restarts, and one thread ("pn-account-chg")
// registers the device, ensures the signalling client and starts the
// heartbeat, each step regardless of the others' outcome.

#include <atomic>
#include <functional>
#include <memory>

#include "domain/pn_error.hpp"
#include "session/account_change/account_changes.hpp"
#include "session/account_change/context.hpp"

namespace pn {
class IdentityManager;
class Presence;
}  // namespace pn
namespace pn::account {
class Registration;
}
namespace pn::account_link {
class LinkBook;
}  // namespace pn::account_link
namespace pn::account_server {
class AccountFollow;
}  // namespace pn::account_server
namespace pn::receive_drivers {
class AcceptIdentity;
}

namespace pn::account_change {

struct Steps {
  std::function<Status()> register_device;
  std::function<Status()> ensure_signal;
  std::function<Status()> start_heartbeat;
};

// Runs the three steps in order, logging each failure.
void run_steps(const Steps& steps);

struct AccountChangeParts {
  std::shared_ptr<IdentityManager> identity;
  // Whether a signalling URL is configured.
  std::shared_ptr<account_link::LinkBook> link;
  // The account link, which names the account the device is on before anything registers.
  std::shared_ptr<account_server::AccountFollow> accounts;
  std::shared_ptr<receive_drivers::AcceptIdentity> receivers;
  // The relay listeners, the signalling client and the heartbeat.
  std::shared_ptr<Presence> presence;
  std::shared_ptr<account::Registration> registration;
  std::shared_ptr<AccountChangeContext> context;
};

class AccountChangeService final : public AccountChanges,
                                   public std::enable_shared_from_this<AccountChangeService> {
 public:
  explicit AccountChangeService(AccountChangeParts parts);
  AccountChangeService(const AccountChangeService&) = delete;
  AccountChangeService& operator=(const AccountChangeService&) = delete;

  void start();
  // Later changes start nothing; a follow-up thread already running ends
  // after the step it is in.
  void async_stop();

  void refresh_listeners() override;
  void follow_up() override;
  void follow_up_later() override;

 private:
  bool running() const { return running_.load(); }
  // The thread's steps, each holding the service for its own call only.
  static void run_follow_up(const std::weak_ptr<AccountChangeService>& weak);

  const AccountChangeParts parts_;
  std::atomic<bool> running_{false};
};

}  // namespace pn::account_change

#pragma once
// The mailbox service's context over this device's identity, read from the
// key store at each call, and the account services' device references.

#include <memory>

#include "session/mailbox/context.hpp"

namespace pn {
class IdentityManager;
}
namespace pn::account {
class AccountService;
}

namespace pn::mailbox {

class IdentityMailboxContext final : public MailboxContext {
 public:
  IdentityMailboxContext(std::shared_ptr<IdentityManager> identity, std::weak_ptr<account::AccountService> account)
      : identity_(std::move(identity)), account_(std::move(account)) {}

  std::optional<MailboxIdentity> identity() override;
  std::string resolve_device_ref(const std::string& text) override;

 private:
  const std::shared_ptr<IdentityManager> identity_;
  const std::weak_ptr<account::AccountService> account_;
};

}  // namespace pn::mailbox

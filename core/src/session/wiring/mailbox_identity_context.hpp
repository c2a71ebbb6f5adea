#pragma once
// The mailbox service's context over this device's identity, read from the
// key store at each call, the account services' device references and the
// friends' pinned keys.

#include <memory>

#include "session/mailbox/context.hpp"

namespace pn {
class IdentityManager;
}
namespace pn::account {
class AccountService;
}
namespace pn::friends {
struct FriendBooks;
}

namespace pn::mailbox {

class IdentityMailboxContext final : public MailboxContext {
 public:
  IdentityMailboxContext(std::shared_ptr<IdentityManager> identity, std::weak_ptr<account::AccountService> account,
                         std::shared_ptr<friends::FriendBooks> books)
      : identity_(std::move(identity)), account_(std::move(account)), books_(std::move(books)) {}

  std::optional<MailboxIdentity> identity() override;
  std::string resolve_device_ref(const std::string& text) override;
  std::optional<crypto::PublicKey32> friend_account_key(const std::string& account_id) override;

 private:
  const std::shared_ptr<IdentityManager> identity_;
  const std::weak_ptr<account::AccountService> account_;
  const std::shared_ptr<friends::FriendBooks> books_;
};

}  // namespace pn::mailbox

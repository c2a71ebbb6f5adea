#pragma once
// Share links' context over this device's identity: the account and device
// ids and the device's signing key, read from the key store at each call.

#include <memory>

#include "session/share/context.hpp"

namespace pn {
class IdentityManager;
}

namespace pn::share {

class IdentityCredentials final : public ShareContext {
 public:
  explicit IdentityCredentials(std::shared_ptr<IdentityManager> identity) : identity_(std::move(identity)) {}

  // NoAccount while the key store holds no account.
  Result<Credentials> credentials() override;

 private:
  const std::shared_ptr<IdentityManager> identity_;
};

}  // namespace pn::share

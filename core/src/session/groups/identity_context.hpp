#pragma once
// The groups service's context over this device's identity, read from the
// key store at each call.

#include <memory>

#include "session/groups/context.hpp"

namespace pn {
class IdentityManager;
}

namespace pn::groups {

class IdentityGroupsContext final : public GroupsContext {
 public:
  explicit IdentityGroupsContext(std::shared_ptr<IdentityManager> identity) : identity_(std::move(identity)) {}

  std::optional<GroupsIdentity> identity() override;

 private:
  const std::shared_ptr<IdentityManager> identity_;
};

}  // namespace pn::groups

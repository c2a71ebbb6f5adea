#include "session/groups/identity_context.hpp"

#include "identity/manager.hpp"

namespace pn::groups {

std::optional<GroupsIdentity> IdentityGroupsContext::identity() {
  auto id = identity_->keystore()->account_identity();
  if (!id) return std::nullopt;
  GroupsIdentity out;
  out.account_id = id->account_id;
  out.device_id = id->device_id;
  out.device_seed = id->device_seed;
  return out;
}

}  // namespace pn::groups

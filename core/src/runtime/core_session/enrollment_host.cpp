#include "runtime/core_session/enrollment_host.hpp"

namespace pn::core_session {

Result<AccountIdentity> identity(const IdentityManager& manager) { return manager.keystore()->account_identity(); }

Result<std::shared_ptr<RosterStore>> roster(RosterCache& cache, const IdentityManager& manager) {
  {
    auto slot = cache.lock();
    if (*slot) return *slot;
  }
  if (!manager.has_identity()) return fail(PnError::no_account());
  return roster::open_cached(cache, manager.data_dir(), manager);
}

}  // namespace pn::core_session

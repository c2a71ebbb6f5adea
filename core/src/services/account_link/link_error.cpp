#include "services/account_link/link_error.hpp"

#include <fmt/format.h>

namespace pn {

PnError to_pn_error(LinkError err) {
  if (auto* server = std::get_if<ServerApiError>(&err.what)) return to_pn_error(std::move(*server));
  if (const auto* m = std::get_if<LinkError::AccountMismatch>(&err.what))
    return PnError::internal(fmt::format("server returned account id {}, expected {}", m->returned, m->expected));
  return PnError::protocol("profile-sync rejected: sender is not a same-account roster member");
}

}  // namespace pn

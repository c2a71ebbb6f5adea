#pragma once
// This device's nearby identity as the advert and the scan carry it: from
// the key store's nearby keys, named and typed by its certificate.

#include "domain/pn_error.hpp"
#include "session/nearby_lan/nearby_lan.hpp"

namespace pn {
class IdentityManager;
}

namespace pn::nearby_lan {

Result<LocalNearbyIdentity> local_identity(const IdentityManager& identity);

}  // namespace pn::nearby_lan

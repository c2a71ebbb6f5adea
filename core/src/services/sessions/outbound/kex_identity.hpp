#pragma once
// This device's identity for a certificate key exchange: its nearby key, its
// device certificate and the account key, from the identity's key store.

#include "domain/pn_error.hpp"
#include "identity/manager.hpp"
#include "services/sessions/outbound/cert_kex.hpp"

namespace pn::outbound {

// NoAccount "this device holds no device certificate" without one.
Result<KexIdentity> cert_kex_identity(const IdentityManager& identity);

}  // namespace pn::outbound

#pragma once
// This device's identity for a certificate key exchange: its nearby key, its
// device certificate and the account key, from the session's key store.

#include "domain/pn_error.hpp"
#include "services/sessions/outbound/cert_kex.hpp"

namespace pn {
class CoreSession;
}

namespace pn::core_session {

Result<outbound::KexIdentity> cert_kex_identity(CoreSession& s);

}  // namespace pn::core_session

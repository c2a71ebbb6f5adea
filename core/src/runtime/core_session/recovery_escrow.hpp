#pragma once
// The session's recovery escrow writer: its runtime, key store, clock, the
// account server's escrow adapter and this device's identity.

#include "domain/pn_error.hpp"
#include "services/recovery/escrow_update.hpp"

namespace pn {
class CoreSession;
}

namespace pn::recovery {

// The server client's error (no address, not https) or NoAccount first.
Result<EscrowWriter> session_escrow_writer(CoreSession& session);

// The escrow wrapped again under a new account seed, when a recovery
// record is stored (nothing to do without one).
Status rewrap_session_escrow(CoreSession& session, const crypto::SecretKey32& seed);

}  // namespace pn::recovery

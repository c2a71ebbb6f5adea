#pragma once
// The session's recovery escrow writer: its runtime, key store, clock, the
// account server's escrow adapter and this device's identity (made in
// account_server_glue.cpp with the adapters it uses).

#include "domain/pn_error.hpp"
#include "identity/keystore/identities.hpp"
#include "platform/clock/clock.hpp"
#include "services/recovery/escrow.hpp"

namespace pn {
class CoreSession;
class Keystore;
class SafeRuntime;
}  // namespace pn

namespace pn::recovery {

// What a write of the escrow takes from the session around it.
struct EscrowWriter {
  SafeRuntime& runtime;
  Keystore& keystore;
  Clock& clock;
  std::shared_ptr<EscrowServer> server;
  AccountIdentity identity;  // the request's account and device, the device key that signs
};

// Wraps `seed` under the record's entropy and uploads it under the next
// version, then stores that version in the key store's recovery record (when
// one is stored). A newer copy on the server is left alone: Internal
// "recovery escrow not updated: ...". Both writes block on the server:
// never on a runtime thread.
Status update_escrow(const EscrowWriter& writer, const RecoveryRecord& record, std::span<const std::uint8_t, 32> seed);

// The server client's error (no address, not https) or NoAccount first.
Result<EscrowWriter> session_escrow_writer(CoreSession& session);

// The escrow wrapped again under a new account seed, when a recovery
// record is stored (nothing to do without one).
Status rewrap_session_escrow(CoreSession& session, const crypto::SecretKey32& seed);

}  // namespace pn::recovery

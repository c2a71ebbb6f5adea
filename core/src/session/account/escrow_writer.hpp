#pragma once
// A write of the recovery escrow: what it takes (the runtime, the key store,
// the clock, the account server's escrow adapter and this device's
// identity), the wrap under the record's entropy and the upload under the
// next version.

#include <memory>
#include <span>

#include "domain/pn_error.hpp"
#include "identity/keystore/identities.hpp"
#include "platform/clock/clock.hpp"
#include "services/recovery/escrow.hpp"

namespace pn {
class Keystore;
class SafeRuntime;
}  // namespace pn

namespace pn::recovery {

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

}  // namespace pn::recovery

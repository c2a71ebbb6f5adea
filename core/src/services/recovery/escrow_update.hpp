#pragma once
// Keeping the account server's escrow current (every reveal of the phrase,
// every rotation of the account key) and reading it back on a device that
// lost everything else.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "domain/crypto/secret.hpp"
#include "domain/pn_error.hpp"
#include "identity/keystore/blob.hpp"
#include "identity/keystore/identities.hpp"
#include "platform/clock/clock.hpp"
#include "services/recovery/escrow.hpp"

namespace pn {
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

// The next blob version: one past the stored one (1 with none stored,
// saturating), but never below the clock's whole seconds.
std::int64_t next_escrow_version(const std::optional<RecoveryRecord>& stored, std::int64_t now_s);

// Wraps `seed` under the record's entropy and uploads it under the next
// version, then stores that version in the key store's recovery record (when
// one is stored). A newer copy on the server is left alone: Internal
// "recovery escrow not updated: ...".
Status update_escrow(const EscrowWriter& writer, const RecoveryRecord& record, std::span<const std::uint8_t, 32> seed);

// The code request for a recovery, unsigned: the server's answer as it is.
boost::asio::awaitable<std::expected<void, RecoveryError>> request_otp(std::shared_ptr<EscrowServer> server,
                                                                       std::string handle);

// The account seed of the handle's escrow, fetched with the one-time code and
// opened with the phrase's entropy. No escrow on the server reads as a blob
// that did not open, so a wrong phrase and a missing escrow look alike.
boost::asio::awaitable<std::expected<crypto::SecretKey32, RecoveryError>> fetch_and_open_escrow(
    std::shared_ptr<EscrowServer> server, std::string handle, std::string otp_code, crypto::SecretArray<16> entropy);

}  // namespace pn::recovery

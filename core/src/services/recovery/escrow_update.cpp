/*
 * Replaces the server's escrow with a newly sealed one and records the version it was given, and
 * also holds the two server calls a recovery makes. update_escrow reads the stored record, picks a
 * higher version, waits for the upload and only then writes that version to the keystore. The
 * recovery calls are coroutines that touch no local state: the code is requested first, then used
 * to fetch the blob.
 */
#include "services/recovery/escrow_update.hpp"

#include <limits>

#include "identity/keystore/store.hpp"
#include "platform/async_runtime/safe_runtime.hpp"

namespace pn::recovery {

// The clock acts as a floor, so a device with no stored record still starts near the current time
// instead of at 1.
std::int64_t next_escrow_version(const std::optional<RecoveryRecord>& stored, std::int64_t now_s) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t base = 1;
  if (stored) {
    const auto v = stored->escrow_version;
    base = v >= static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(v) + 1;
  }
  return std::max(base, now_s);
}

Status update_escrow(const EscrowWriter& w, const RecoveryRecord& record, std::span<const std::uint8_t, 32> seed) {
  const auto stored = w.keystore.recovery_record();
  // Read once, so the version and the body's timestamp come from the same moment.
  const std::int64_t now_ms = w.clock.unix_now_ms();
  const std::int64_t version = next_escrow_version(stored, now_ms / 1000);
  std::array<std::uint8_t, 16> entropy{};
  std::copy(record.entropy.span().begin(), record.entropy.span().end(), entropy.begin());
  // Blocks the calling thread until the server has answered. The upload takes its own copies of
  // the entropy and seeds, so the local one is wiped whether or not it succeeded.
  const auto up = w.runtime.block_on(
      upload_escrow(w.server, w.identity.account_id, w.identity.device_id, w.identity.device_seed, entropy,
                    static_cast<std::uint64_t>(version), crypto::SecretKey32(seed), now_ms));
  crypto::secure_zero(entropy.data(), entropy.size());
  if (!up) {
    // A stale version gets its own message because repeating the call would not explain that
    // another backup is in place; other failures use the general mapping.
    if (const auto* server = std::get_if<RecoveryError::Server>(&up.error().value);
        server && server->error.kind == ServerApiError::Kind::EscrowStaleVersion)
      return fail(ErrorKind::Internal,
                  "recovery escrow not updated: the server holds a newer backup (version > {}) than this device "
                  "has ever written — another device replaced it",
                  version);
    return fail(to_pn_error(up.error()));
  }
  // Reached only after a successful upload, so a failed one leaves the stored version as it was.
  // With no record stored, nothing is written; otherwise only the version changes in the copy read
  // at the start.
  if (stored) {
    RecoveryRecord next = *stored;
    next.escrow_version = static_cast<std::uint64_t>(version);
    if (auto r = w.keystore.set_recovery(std::move(next)); !r) return fail(r.error());
  }
  return {};
}

boost::asio::awaitable<std::expected<void, RecoveryError>> request_otp(std::shared_ptr<EscrowServer> server,
                                                                       std::string handle) {
  auto sent = co_await server->request_recovery_otp(std::move(handle));
  if (!sent) co_return std::unexpected(RecoveryError{RecoveryError::Server{std::move(sent.error())}});
  co_return std::expected<void, RecoveryError>{};
}

boost::asio::awaitable<std::expected<crypto::SecretKey32, RecoveryError>> fetch_and_open_escrow(
    std::shared_ptr<EscrowServer> server, std::string handle, std::string otp_code, crypto::SecretArray<16> entropy) {
  auto fetched = co_await server->fetch_recovery_escrow(std::move(handle), std::move(otp_code));
  if (!fetched) {
    // A missing escrow gives the same answer as a phrase that does not fit.
    if (fetched.error().kind == ServerApiError::Kind::EscrowNotFound)
      co_return std::unexpected(RecoveryError{RecoveryError::BlobDidNotOpen{}});
    co_return std::unexpected(RecoveryError{RecoveryError::Server{std::move(fetched.error())}});
  }
  auto opened = open_escrow_blob(fetched->blob, entropy.span());
  crypto::secure_zero(fetched->blob.data(), fetched->blob.size());
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return opened->account_seed;
}

}  // namespace pn::recovery

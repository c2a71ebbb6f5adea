#include "session/account/escrow_writer.hpp"

#include "session/account/escrow_rewrap.hpp"

#include "identity/keystore/store.hpp"
#include "platform/async_runtime/safe_runtime.hpp"

namespace pn::recovery {

Status update_escrow(const EscrowWriter& w, const RecoveryRecord& record, std::span<const std::uint8_t, 32> seed) {
  const auto stored = w.keystore.recovery_record();
  const std::int64_t now_ms = w.clock.unix_now_ms();
  const std::int64_t version = next_escrow_version(stored, now_ms / 1000);
  std::array<std::uint8_t, 16> entropy{};
  std::copy(record.entropy.span().begin(), record.entropy.span().end(), entropy.begin());
  const auto up = w.runtime.block_on(
      upload_escrow(w.server, w.identity.account_id, w.identity.device_id, w.identity.device_seed, entropy,
                    static_cast<std::uint64_t>(version), crypto::SecretKey32(seed), now_ms));
  crypto::secure_zero(entropy.data(), entropy.size());
  if (!up) {
    if (const auto* server = std::get_if<RecoveryError::Server>(&up.error().value);
        server && server->error.kind == ServerApiError::Kind::EscrowStaleVersion)
      return fail(ErrorKind::Internal,
                  "recovery escrow not updated: the server holds a newer backup (version > {}) than this device "
                  "has ever written — another device replaced it",
                  version);
    return fail(to_pn_error(up.error()));
  }
  if (stored) {
    RecoveryRecord next = *stored;
    next.escrow_version = static_cast<std::uint64_t>(version);
    if (auto r = w.keystore.set_recovery(std::move(next)); !r) return fail(r.error());
  }
  return {};
}

}  // namespace pn::recovery

namespace pn::account {

namespace {

class MoveWritesEscrow final : public EscrowRewrap {
 public:
  Status rewrap_escrow(const crypto::SecretKey32&) override { return {}; }
};

}  // namespace

std::shared_ptr<EscrowRewrap> rewrap_by_account_move() { return std::make_shared<MoveWritesEscrow>(); }

}  // namespace pn::account

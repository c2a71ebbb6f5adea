#include "services/recovery/escrow.hpp"

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/kdf.hpp"
#include "domain/crypto/server_contract.hpp"
#include "wires/server_api/server_api_error.hpp"

namespace pn {

PnError to_pn_error(RecoveryError err) {
  return std::visit(
      [](auto& e) -> PnError {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, RecoveryError::Server>)
          return to_pn_error(std::move(e.error));
        else if constexpr (std::is_same_v<E, RecoveryError::InvalidInput>)
          return PnError::invalid_argument(std::move(e.message));
        else if constexpr (std::is_same_v<E, RecoveryError::BlobDidNotOpen>)
          return PnError::verification_failed("recovery escrow did not open");
        else
          return PnError::internal("recovery wrap: " + e.message);
      },
      err.value);
}

namespace recovery {

namespace {

constexpr std::array<std::uint8_t, 4> kMagic{'P', 'N', 'R', 'E'};
constexpr std::uint8_t kFormat = 1;

RecoveryError wrap_error(const PnError& e) { return RecoveryError{RecoveryError::Wrap{e.display()}}; }

}  // namespace

crypto::SecretKey32 wrap_key(std::span<const std::uint8_t, 16> salt, std::span<const std::uint8_t, 16> entropy) {
  const auto prk = crypto::kdf::hkdf_extract(salt, entropy);
  return crypto::kdf::hkdf_expand32(prk.span(), "pellun/recovery-wrap/v1");
}

std::expected<crypto::Bytes, RecoveryError> seal_escrow_blob(std::span<const std::uint8_t, 16> entropy,
                                                             std::uint64_t blob_version,
                                                             std::span<const std::uint8_t, 32> account_seed,
                                                             crypto::RandomSource& random) {
  std::array<std::uint8_t, 16> salt{};
  std::array<std::uint8_t, 12> nonce{};
  if (auto r = random.fill(salt); !r) return std::unexpected(wrap_error(PnError::internal("csprng: " + r.error())));
  if (auto r = random.fill(nonce); !r) return std::unexpected(wrap_error(PnError::internal("csprng: " + r.error())));
  crypto::Bytes blob(kMagic.begin(), kMagic.end());
  blob.push_back(kFormat);
  blob.insert(blob.end(), salt.begin(), salt.end());
  blob.insert(blob.end(), nonce.begin(), nonce.end());
  for (int shift = 56; shift >= 0; shift -= 8) blob.push_back(static_cast<std::uint8_t>(blob_version >> shift));
  {
    const auto key = wrap_key(salt, entropy);
    const auto sealed = crypto::aead::seal(key.span(), nonce, blob, account_seed);
    blob.insert(blob.end(), sealed.begin(), sealed.end());
  }
  if (blob.size() > kServerBlobCap) {
    crypto::secure_zero(blob.data(), blob.size());
    return std::unexpected(wrap_error(PnError::internal("recovery escrow blob exceeds the server's 4 KiB cap")));
  }
  return blob;
}

std::expected<OpenedEscrow, RecoveryError> open_escrow_blob(std::span<const std::uint8_t> blob,
                                                            std::span<const std::uint8_t, 16> entropy) {
  const RecoveryError did_not_open{RecoveryError::BlobDidNotOpen{}};
  if (blob.size() < kBlobMinLen || blob.size() > kServerBlobCap ||
      !std::equal(kMagic.begin(), kMagic.end(), blob.begin()) || blob[4] != kFormat)
    return std::unexpected(did_not_open);
  std::array<std::uint8_t, 16> salt{};
  std::array<std::uint8_t, 12> nonce{};
  std::copy_n(blob.begin() + 5, 16, salt.begin());
  std::copy_n(blob.begin() + 21, 12, nonce.begin());
  const auto key = wrap_key(salt, entropy);
  auto seed = crypto::aead::open(key.span(), nonce, blob.first(kBlobHeaderLen), blob.subspan(kBlobHeaderLen));
  if (!seed || seed->size() != 32) return std::unexpected(did_not_open);
  OpenedEscrow out;
  std::copy(seed->begin(), seed->end(), out.account_seed.data());
  for (std::size_t i = 33; i < 41; ++i) out.blob_version = (out.blob_version << 8) | blob[i];
  return out;
}

std::expected<nlohmann::ordered_json, RecoveryError> escrow_upload_body(
    std::string_view account_id, std::string_view device_id, std::span<const std::uint8_t, 32> device_seed,
    std::span<const std::uint8_t, 16> entropy, std::uint64_t blob_version, std::span<const std::uint8_t, 32> account_seed,
    std::int64_t unix_now_ms, crypto::RandomSource& random) {
  auto blob = seal_escrow_blob(entropy, blob_version, account_seed, random);
  if (!blob) return std::unexpected(std::move(blob.error()));
  const std::int64_t ts = unix_now_ms > 0 ? unix_now_ms / 1000 : 0;
  nlohmann::ordered_json body;
  body["blob"] = encoding::base64_encode(*blob);
  body["blob_version"] = blob_version;
  body["account_id"] = std::string(account_id);
  body["device_id"] = std::string(device_id);
  body["ts"] = ts;
  const auto digest = crypto::contract_digest_hex(body);
  const auto message = server_contract::request_signing_message(account_id, digest, "PUT", kEscrowPath, ts);
  body["sig"] = server_contract::sign_base64(crypto::as_bytes(message), device_seed);
  return body;
}

boost::asio::awaitable<std::expected<nlohmann::json, RecoveryError>> upload_escrow(
    std::shared_ptr<EscrowServer> server, std::string account_id, std::string device_id, crypto::SecretKey32 device_seed,
    std::array<std::uint8_t, 16> entropy, std::uint64_t blob_version, crypto::SecretKey32 account_seed,
    std::int64_t unix_now_ms) {
  auto body = escrow_upload_body(account_id, device_id, device_seed.span(), entropy, blob_version, account_seed.span(),
                                 unix_now_ms);
  crypto::secure_zero(entropy.data(), entropy.size());
  account_seed = crypto::SecretKey32();
  device_seed = crypto::SecretKey32();
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto answer = co_await server->put_recovery_escrow(std::move(*body));
  if (!answer) co_return std::unexpected(RecoveryError{RecoveryError::Server{std::move(answer.error())}});
  co_return std::move(*answer);
}

}  // namespace recovery
}  // namespace pn

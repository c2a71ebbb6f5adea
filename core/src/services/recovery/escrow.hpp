#pragma once
// The recovery escrow and its phrase. The blob: the account seed sealed
// under a key derived from the recovery phrase's 16-byte entropy, uploaded
// to the account server with a signed body. The blob is "PNRE", format 1, a random salt and nonce, the
// blob version, then the ChaCha20-Poly1305 ciphertext of the seed; its first
// 41 bytes are the associated data.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "domain/crypto/primitives.hpp"
#include "domain/crypto/secret.hpp"
#include "domain/pn_error.hpp"
#include "identity/keystore/blob.hpp"
#include "wires/server_api/ops_push_recovery.hpp"
#include "wires/server_api/server_api_error.hpp"

namespace pn {

struct RecoveryError {
  struct Server {
    ServerApiError error;
  };
  struct InvalidInput {
    std::string message;
  };
  struct BlobDidNotOpen {};
  struct Wrap {
    std::string message;
  };
  std::variant<Server, InvalidInput, BlobDidNotOpen, Wrap> value;
};

// The escrow's failure as the core's error (a server failure as the
// server client maps it).
PnError to_pn_error(RecoveryError err);

namespace recovery {

inline constexpr std::size_t kBlobHeaderLen = 41;
inline constexpr std::size_t kBlobLen = 89;
inline constexpr std::size_t kServerBlobCap = 4096;
inline constexpr std::size_t kBlobMinLen = 42;
inline constexpr std::string_view kEscrowPath = "/api/v1/recovery/escrow";

// HKDF-SHA256(salt, entropy, "pellun/recovery-wrap/v1") to 32 bytes.
crypto::SecretKey32 wrap_key(std::span<const std::uint8_t, 16> salt, std::span<const std::uint8_t, 16> entropy);

// A new blob (fresh salt and nonce) of the seed.
std::expected<crypto::Bytes, RecoveryError> seal_escrow_blob(std::span<const std::uint8_t, 16> entropy,
                                                             std::uint64_t blob_version,
                                                             std::span<const std::uint8_t, 32> account_seed,
                                                             crypto::RandomSource& random = crypto::os_random());

struct OpenedEscrow {
  crypto::SecretKey32 account_seed;
  std::uint64_t blob_version = 0;
};

// The seed of a blob of 42 to 4096 bytes; BlobDidNotOpen for a wrong
// entropy, a changed byte, a malformed blob or a plaintext not 32 bytes.
std::expected<OpenedEscrow, RecoveryError> open_escrow_blob(std::span<const std::uint8_t> blob,
                                                            std::span<const std::uint8_t, 16> entropy);

// The signed upload body: blob (standard base64), blob_version, account_id,
// device_id, ts (whole seconds), then sig over the request message.
std::expected<nlohmann::ordered_json, RecoveryError> escrow_upload_body(
    std::string_view account_id, std::string_view device_id, std::span<const std::uint8_t, 32> device_seed,
    std::span<const std::uint8_t, 16> entropy, std::uint64_t blob_version, std::span<const std::uint8_t, 32> account_seed,
    std::int64_t unix_now_ms, crypto::RandomSource& random = crypto::os_random());

// The account server's escrow operations: the upload (PUT
// /api/v1/recovery/escrow), the recovery code request and the fetch.
class EscrowServer {
 public:
  virtual ~EscrowServer() = default;
  virtual boost::asio::awaitable<std::expected<nlohmann::json, ServerApiError>> put_recovery_escrow(
      nlohmann::ordered_json body) = 0;
  virtual boost::asio::awaitable<std::expected<void, ServerApiError>> request_recovery_otp(std::string handle) = 0;
  virtual boost::asio::awaitable<std::expected<server_api::EscrowBlob, ServerApiError>> fetch_recovery_escrow(
      std::string handle, std::string otp_code) = 0;
};

// Builds the blob and the signed body and hands it to the server. The
// seeds are copies held by the task and zeroed when it ends.
boost::asio::awaitable<std::expected<nlohmann::json, RecoveryError>> upload_escrow(
    std::shared_ptr<EscrowServer> server, std::string account_id, std::string device_id, crypto::SecretKey32 device_seed,
    std::array<std::uint8_t, 16> entropy, std::uint64_t blob_version, crypto::SecretKey32 account_seed,
    std::int64_t unix_now_ms);

// ---- the recovery phrase ----
// 16 bytes of entropy and the 4 top bits of their SHA-256 as twelve words of
// the BIP-39 English list (11 bits a word, most significant first). The
// entropy itself is the secret; no seed is derived.

inline constexpr std::size_t kPhraseWords = 12;

// ASCII letters lowered, split at any run of Unicode white space.
// InvalidArgument "recovery phrase must be 12 words, got {}", "recovery
// phrase word {} is not in the BIP-39 wordlist" (counted from 1) or
// "recovery phrase checksum invalid — check for a mistyped word".
Result<crypto::SecretArray<16>> phrase_to_entropy(std::string_view phrase);

// Twelve lowercase words joined by single spaces. The caller wipes the text
// (wipe_text) once it has been handed on.
std::string entropy_to_phrase(std::span<const std::uint8_t, 16> entropy);

// Zeroes a text that held a phrase before it is dropped.
void wipe_text(std::string& text);

// ---- keeping the server's copy current, reading it back ----

// The next blob version: one past the stored one (1 with none stored,
// saturating), but never below the clock's whole seconds.
std::int64_t next_escrow_version(const std::optional<RecoveryRecord>& stored, std::int64_t now_s);

// The code request for a recovery, unsigned: the server's answer as it is.
boost::asio::awaitable<std::expected<void, RecoveryError>> request_otp(std::shared_ptr<EscrowServer> server,
                                                                       std::string handle);

// The account seed of the handle's escrow, fetched with the one-time code and
// opened with the phrase's entropy. No escrow on the server reads as a blob
// that did not open, so a wrong phrase and a missing escrow look alike.
boost::asio::awaitable<std::expected<crypto::SecretKey32, RecoveryError>> fetch_and_open_escrow(
    std::shared_ptr<EscrowServer> server, std::string handle, std::string otp_code, crypto::SecretArray<16> entropy);

}  // namespace recovery
}  // namespace pn

#pragma once
// User-bound data protection: wraps a small secret so that only the same
// user, with the same entropy, can unwrap it. It stands where the operating
// system's per-user protection service would be.
//
// On Linux the wrapping key is a per-user master key kept in the desktop's
// Secret Service when one answers on the session bus, else in a 0600 key file
// in the user's configuration directory (outside any data directory). The
// secret is sealed with ChaCha20-Poly1305 under that key; the entropy and the
// user id are associated data.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "domain/crypto/secret.hpp"

namespace pn::data_protection {

// Why a wrapped secret did not come back: refused for good (another user,
// another entropy, a tampered blob, a key that is gone), or the store holding
// the key did not answer this time.
enum class UnprotectFailure : std::uint8_t { Refused, NotAnswered };

class DataProtection {
 public:
  virtual ~DataProtection() = default;
  // The wrapped bytes, or nothing when protection is unavailable.
  virtual std::optional<std::vector<std::uint8_t>> protect(std::span<const std::uint8_t> data,
                                                           std::span<const std::uint8_t> entropy) = 0;
  // The plain bytes, or nothing: another user, another entropy, a tampered
  // blob, or a master key that is gone.
  virtual std::optional<crypto::SecretBytes> unprotect(std::span<const std::uint8_t> wrapped,
                                                       std::span<const std::uint8_t> entropy) = 0;
  // As unprotect, and why nothing came back; a store that cannot tell says Refused.
  virtual std::expected<crypto::SecretBytes, UnprotectFailure> unprotect_or_why(std::span<const std::uint8_t> wrapped,
                                                                                std::span<const std::uint8_t> entropy) {
    auto plain = unprotect(wrapped, entropy);
    if (!plain) return std::unexpected(UnprotectFailure::Refused);
    return std::move(*plain);
  }
};

// Where the master key of a wrapped blob lives (its second header byte).
enum class Backend : std::uint8_t { KeyFile = 1, SecretService = 2 };

struct UserOptions {
  // The user's configuration directory ($XDG_CONFIG_HOME, else ~/.config);
  // the key file is "pellun/data-protection.key" inside it.
  std::filesystem::path config_dir;
  // The user the blobs are bound to.
  std::uint32_t uid = 0;
  // Whether to ask the Secret Service at all, and the session bus to ask
  // (nothing: DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus).
  bool use_secret_service = true;
  std::optional<std::string> session_bus_address;
  // Upper bound for one Secret Service exchange (an unlock prompt included).
  std::chrono::milliseconds secret_service_timeout{30'000};
};

// The configuration directory and user of this process: $XDG_CONFIG_HOME when
// absolute, else $HOME/.config; nothing when neither is known.
std::optional<UserOptions> options_from_environment();

std::shared_ptr<DataProtection> user_protection(UserOptions options);

// The process user's protection from the environment; when no configuration
// directory is known, one that is always unavailable.
std::shared_ptr<DataProtection> default_protection();

// Protection that is never available (a platform without it).
std::shared_ptr<DataProtection> unavailable();

// The backend named in a wrapped blob's header, when it is one of ours.
std::optional<Backend> backend_of(std::span<const std::uint8_t> wrapped);

// The key file path under a configuration directory.
std::filesystem::path key_file_path(const std::filesystem::path& config_dir);

}  // namespace pn::data_protection

#pragma once
// Opening a device's key store and identity from a data directory, as the
// core session would. The fallback passphrase comes from the deployment
// setting PN_KEYSTORE_PASSPHRASE; the key protection is the process user's
// (its key file under $XDG_CONFIG_HOME), or none with --passphrase-only.

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "command.hpp"
#include "identity/manager.hpp"
#include "identity/roster_store.hpp"

namespace pnctl {

struct DeviceArgs {
  std::filesystem::path data_dir;
  bool passphrase_only = false;
  std::optional<std::chrono::milliseconds> secret_service_timeout;  // --secret-service-timeout-ms=N
  // For repeatable test identities only: the key store draws from SHA-256
  // blocks of this seed instead of the OS (--fixed-random=HEX32), and the
  // identity reads this time (--now-ms=N).
  std::optional<std::array<std::uint8_t, 32>> fixed_random;
  std::optional<std::int64_t> now_ms;
  std::vector<std::string> rest;  // the other positional arguments
};

// Parses "<data-dir> [more...] [--passphrase-only] [--secret-service-timeout-ms=N]
// [--fixed-random=HEX32] [--now-ms=N]"; nothing on bad usage.
std::optional<DeviceArgs> device_args(Args args);

struct OpenDevice {
  std::shared_ptr<pn::Keystore> keystore;
  std::shared_ptr<pn::IdentityManager> identity;
};

// The key store and identity, or the error printed (exit code 1 returned).
std::expected<OpenDevice, int> open_device(const DeviceArgs& a);

int fail_with(const pn::PnError& e);

// This device's public identity as JSON.
nlohmann::ordered_json describe(const OpenDevice& d);

}  // namespace pnctl

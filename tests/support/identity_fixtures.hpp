#pragma once
// Helpers for tests of the identity code: key protection that stays inside
// the test's directory, a random source that can be made to fail, and
// ready-made key material.

#include <atomic>
#include <filesystem>
#include <memory>

#include "domain/crypto/primitives.hpp"
#include "identity/keystore/store.hpp"
#include "platform/data_protection/data_protection.hpp"

namespace pn::test {

// Key-file protection under `config_dir`, never the Secret Service.
std::shared_ptr<data_protection::DataProtection> key_file_protection(const std::filesystem::path& config_dir,
                                                                     std::uint32_t uid = 1000);

inline constexpr std::string_view kTestPassphrase = "test-only fallback passphrase";

KeystoreOptions keystore_options(const std::filesystem::path& config_dir);

// The system's random source until fail is set.
class SwitchableRandom final : public crypto::RandomSource {
 public:
  std::atomic<bool> failing{false};
  std::expected<void, std::string> fill(std::span<std::uint8_t> out) override;
};

// Key material with fresh keys (a small fake TLS pair) and the given seed.
KeyMaterial sample_material(std::uint8_t account_seed_fill = 0x42);

}  // namespace pn::test

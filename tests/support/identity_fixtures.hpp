#pragma once
// Helpers for tests of the identity code: key protection that stays inside
// the test's directory, a random source that can be made to fail, ready-made
// key material, and whole devices (key store and identity) in a directory.

#include <atomic>
#include <filesystem>
#include <memory>

#include "domain/crypto/primitives.hpp"
#include "identity/cert/device_cert.hpp"
#include "identity/keystore/store.hpp"
#include "identity/manager.hpp"
#include "platform/clock/clock.hpp"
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

// An account seed filled with one byte.
crypto::SecretKey32 seed_of(std::uint8_t fill);

// A certificate of `device_pub` signed by the account of `account_seed`.
SignedCertBody make_cert(std::span<const std::uint8_t, 32> account_seed, const crypto::PublicKey32& device_pub,
                         std::string name = "device", std::int64_t enrolled = 1'000);

// One device: its data directory, key store and identity (opened, nearby
// identity made).
struct Device {
  std::filesystem::path data_dir;
  std::shared_ptr<ManualClock> clock;
  std::shared_ptr<Keystore> keystore;
  std::shared_ptr<IdentityManager> identity;

  static Device open(const std::filesystem::path& data_dir, const std::filesystem::path& config_dir,
                     std::shared_ptr<ManualClock> clock = nullptr);
  // Creates the account identity with the seed.
  void join(std::span<const std::uint8_t, 32> account_seed, std::string name = "device");
  std::string device_id() const;
  crypto::PublicKey32 device_pub() const;
  crypto::PublicKey32 x25519_pub() const;
};

}  // namespace pn::test

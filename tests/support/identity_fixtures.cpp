#include "support/identity_fixtures.hpp"

namespace pn::test {

std::shared_ptr<data_protection::DataProtection> key_file_protection(const std::filesystem::path& config_dir,
                                                                     std::uint32_t uid) {
  data_protection::UserOptions o;
  o.config_dir = config_dir;
  o.uid = uid;
  o.use_secret_service = false;
  return data_protection::user_protection(std::move(o));
}

KeystoreOptions keystore_options(const std::filesystem::path& config_dir) {
  KeystoreOptions o;
  o.passphrase = std::string(kTestPassphrase);
  o.os_protection = key_file_protection(config_dir);
  return o;
}

std::expected<void, std::string> SwitchableRandom::fill(std::span<std::uint8_t> out) {
  if (failing) return std::unexpected(std::string("source switched off"));
  return crypto::os_random().fill(out);
}

KeyMaterial sample_material(std::uint8_t account_seed_fill) {
  KeyMaterial m;
  std::array<std::uint8_t, 32> seed{};
  seed.fill(account_seed_fill);
  m.account_seed = crypto::SecretKey32(seed);
  auto device = crypto::generate_ed25519_keypair();
  m.device_seed = device.seed;
  m.device_pub = device.public_key;
  auto x = crypto::generate_x25519_keypair().value();
  m.x25519_secret = x.secret;
  m.x25519_pub = x.public_key;
  m.tls_key_der = crypto::SecretBytes{0x30, 0x01, 0x02};
  m.tls_cert_der = {0x30, 0x03, 0x04, 0x05};
  m.local_secret = crypto::SecretKey32(crypto::random_array<32>().value());
  return m;
}

}  // namespace pn::test

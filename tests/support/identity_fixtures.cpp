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

namespace pn::test {

crypto::SecretKey32 seed_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> s{};
  s.fill(fill);
  return crypto::SecretKey32(s);
}

SignedCertBody make_cert(std::span<const std::uint8_t, 32> account_seed, const crypto::PublicKey32& device_pub,
                         std::string name, std::int64_t enrolled) {
  CertBody body;
  body.aid = crypto::ed25519_from_seed(account_seed).public_key;
  body.did = device_pub;
  body.name = std::move(name);
  body.type = "desktop";
  body.enrolled = enrolled;
  return sign_device_cert(body, account_seed);
}

Device Device::open(const std::filesystem::path& data_dir, const std::filesystem::path& config_dir,
                    std::shared_ptr<ManualClock> clock) {
  Device d;
  d.data_dir = data_dir;
  d.clock = clock ? std::move(clock) : std::make_shared<ManualClock>();
  d.keystore = Keystore::open(data_dir, keystore_options(config_dir)).value();
  d.identity = IdentityManager::open(d.keystore, d.clock).value();
  return d;
}

void Device::join(std::span<const std::uint8_t, 32> account_seed, std::string name) {
  auto r = identity::create_device_identity(*identity, account_seed, name, "desktop");
  if (!r) std::abort();
}

std::string Device::device_id() const { return keystore->device_id_hex().value(); }
crypto::PublicKey32 Device::device_pub() const { return keystore->nearby_identity()->device_pub; }
crypto::PublicKey32 Device::x25519_pub() const { return keystore->nearby_identity()->x25519_pub; }

}  // namespace pn::test

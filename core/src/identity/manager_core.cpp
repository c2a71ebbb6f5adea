#include "identity/keystore/generate.hpp"
#include "identity/manager.hpp"
#include "obs/log/log.hpp"
#include "platform/fs/private_file.hpp"

namespace pn {

namespace {
constexpr std::string_view kIdentityTarget = "pn::svc::identity";
}

IdentityManager::IdentityManager(std::shared_ptr<Keystore> keystore, std::shared_ptr<Clock> clock)
    : keystore_(std::move(keystore)), clock_(std::move(clock)) {}

Result<std::shared_ptr<IdentityManager>> IdentityManager::open(std::shared_ptr<Keystore> keystore,
                                                               std::shared_ptr<Clock> clock) {
  auto manager = std::make_shared<IdentityManager>(std::move(keystore), std::move(clock));
  auto& ks = *manager->keystore_;
  if (ks.has_account()) {
    auto rec = SelfCert::load(*manager);
    if (!rec && SelfCert::resignable(rec.error())) rec = SelfCert::resign_from_keystore(*manager, rec.error());
    if (!rec) return fail(rec.error());
    manager->set_record(std::move(*rec));
    return manager;
  }
  if (ks.nearby_identity()) return manager;
  // First start: the nearby identity.
  const auto device = crypto::generate_ed25519_keypair(ks.random());
  const auto tls = keystore::generate_tls_cert();
  const auto x25519 = identity::keystore::generate_x25519_keypair(ks.random());
  if (ks.has_account()) return manager;
  const auto kept_secret = ks.local_secret();
  const auto kept_recovery = ks.recovery_record();
  crypto::SecretKey32 drawn;
  if (auto r = ks.random().fill(drawn.span()); !r) return fail(ErrorKind::Keystore, "rng: {}", r.error());
  KeyMaterial m;
  m.tls_key_der = tls.key_der;
  m.tls_cert_der = tls.cert_der;
  m.recovery = kept_recovery;
  m.device_seed = device.seed;
  m.device_pub = device.public_key;
  m.x25519_secret = x25519.secret;
  m.x25519_pub = x25519.public_key;
  m.local_secret = kept_secret ? *kept_secret : drawn;
  if (auto r = ks.install(std::move(m)); !r) return fail(r.error());
  return manager;
}

bool IdentityManager::has_identity() const { return state_.lock()->has_value(); }

std::optional<SelfCertRecord> IdentityManager::record() const { return *state_.lock(); }

std::optional<SignedCertBody> IdentityManager::self_cert() const {
  auto s = state_.lock();
  if (!s->has_value()) return std::nullopt;
  return (*s)->cert;
}

std::optional<std::string> IdentityManager::device_id() const {
  auto s = state_.lock();
  if (!s->has_value()) return std::nullopt;
  return (*s)->device_id;
}

std::optional<std::string> IdentityManager::account_id() const {
  auto s = state_.lock();
  if (!s->has_value()) return std::nullopt;
  return (*s)->account_id;
}

void IdentityManager::set_record(SelfCertRecord record) { *state_.lock() = std::move(record); }

void IdentityManager::clear() {
  state_.lock()->reset();
  generation_.fetch_add(1);
}

Result<std::optional<SignedCertBody>> IdentityManager::heal_device_type() {
  auto writes = lock_writes();
  CertBody body;
  crypto::SecretKey32 seed;
  {
    auto s = state_.lock();
    if (!s->has_value()) return std::optional<SignedCertBody>{};
    auto decoded = CertBody::from_cbor((*s)->cert.body);
    if (!decoded) return fail(decoded.error());
    auto id = keystore_->account_identity();
    if (!id) return fail(id.error());
    body = std::move(*decoded);
    seed = id->account.seed;
  }
  body.type = "desktop";
  auto cert = sign_device_cert(body, seed.span());
  seed = crypto::SecretKey32();
  if (auto r = SelfCert::write_file(*this, cert); !r) return fail(r.error());
  auto s = state_.lock();
  if (s->has_value()) (*s)->cert = cert;
  return std::optional<SignedCertBody>(std::move(cert));
}

namespace identity {

Status create_device_identity(IdentityManager& manager, std::span<const std::uint8_t, 32> account_seed,
                              std::string_view device_name, std::string_view device_type) {
  auto writes = manager.lock_writes();
  auto& ks = *manager.keystore();
  if (ks.has_account()) return fail(PnError::account_exists());
  const auto account = crypto::ed25519_from_seed(account_seed);

  crypto::Ed25519KeyPair device;
  TlsKeyPair tls;
  crypto::X25519KeyPair x25519;
  if (auto nearby = ks.nearby_identity()) {
    device = crypto::ed25519_from_seed(nearby->device_seed.span());
    tls.key_der = nearby->tls_key_der;
    tls.cert_der = nearby->tls_cert_der;
    x25519 = crypto::x25519_from_secret(nearby->x25519_secret.span());
  } else {
    device = crypto::generate_ed25519_keypair(ks.random());
    tls = pn::keystore::generate_tls_cert();
    x25519 = pn::identity::keystore::generate_x25519_keypair(ks.random());
  }

  CertBody body;
  body.v = 1;
  body.aid = account.public_key;
  body.did = device.public_key;
  body.name = std::string(device_name);
  body.type = std::string(device_type);
  body.enrolled = manager.clock().unix_now_ms();
  auto cert = sign_device_cert(body, account.seed.span());

  // The certificate first: without the account in the key store a stray
  // self_cert.bin is never read, while keys without their certificate would
  // leave the device with an account it cannot open.
  if (auto r = SelfCert::write_file(manager, cert); !r) return r;
  if (auto r = ks.install_identity(account.seed.span(), device, tls, x25519); !r) {
    if (auto ec = fs_util::remove_file(manager.data_dir() / std::string(kSelfCertFile)))
      log::warn(kIdentityTarget, {{"error", ec.message()}},
                "the certificate of an identity that was not installed could not be removed; it is never read");
    return r;
  }
  SelfCertRecord rec;
  rec.aid = account.public_key;
  rec.did = device.public_key;
  rec.account_id = key_id_hex(rec.aid);
  rec.device_id = key_id_hex(rec.did);
  rec.cert = std::move(cert);
  manager.set_record(std::move(rec));
  return {};
}

}  // namespace identity
}  // namespace pn

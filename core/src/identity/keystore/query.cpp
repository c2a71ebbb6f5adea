// Queries of the key store and the install that identity creation and
// enrollment end in.
#include "domain/crypto/encoding.hpp"
#include "identity/keystore/store.hpp"

namespace pn {

std::string key_id_hex(const crypto::PublicKey32& key) { return encoding::to_hex(crypto::sha256(key)); }

// Answers for the account: material without an account seed gives false although it holds a device
// key.
bool Keystore::has_device_key() const { return has_account(); }

std::optional<crypto::SecretKey32> Keystore::local_secret() const {
  auto m = material_.lock();
  if (!m->has_value()) return std::nullopt;
  return (*m)->local_secret;
}

// Nothing comes back both for an empty store and for material without a record.
std::optional<RecoveryRecord> Keystore::recovery_record() const {
  auto m = material_.lock();
  if (!m->has_value()) return std::nullopt;
  return (*m)->recovery;
}

// Builds a whole new record from the arguments and carries over the local secret and recovery
// record of the current one. The material in memory changes after the file is written, inside
// install_locked.
Status Keystore::install_identity(std::span<const std::uint8_t, 32> account_seed, const crypto::Ed25519KeyPair& device,
                                  const TlsKeyPair& tls, const crypto::X25519KeyPair& x25519) {
  KeyMaterial m;
  m.tls_key_der = tls.key_der;
  m.tls_cert_der = tls.cert_der;
  // One hold of the install lock from reading the carried-over fields to the
  // rename, so a concurrent install cannot slip in between.
  auto guard = install_lock_.lock();
  const auto kept_secret = local_secret();
  // Drawn even when a secret is carried over, so a failing random source stops the install before
  // anything is written.
  crypto::SecretKey32 drawn;
  if (auto r = random().fill(drawn.span()); !r) return fail(ErrorKind::Keystore, "rng: {}", r.error());
  m.recovery = recovery_record();
  m.account_seed = crypto::SecretKey32(account_seed);
  m.device_seed = device.seed;
  m.device_pub = device.public_key;
  m.x25519_secret = x25519.secret;
  m.x25519_pub = x25519.public_key;
  m.local_secret = kept_secret ? *kept_secret : drawn;
  // install would take install_lock_ a second time, hence the variant that expects it held.
  return install_locked(std::move(m));
}

// Needs material but no account, unlike account_identity.
Result<NearbyIdentity> Keystore::nearby_identity() const {
  auto m = material_.lock();
  if (!m->has_value()) return fail(ErrorKind::Keystore, "Nearby device identity unprovisioned (no device key / TLS cert)");
  const KeyMaterial& k = **m;
  NearbyIdentity n;
  n.tls_key_der = k.tls_key_der;
  n.tls_cert_der = k.tls_cert_der;
  n.device_seed = k.device_seed;
  n.device_pub = k.device_pub;
  n.x25519_secret = k.x25519_secret;
  n.x25519_pub = k.x25519_pub;
  n.local_secret = k.local_secret;
  return n;
}

Result<std::string> Keystore::device_id_hex() const {
  auto n = nearby_identity();
  if (!n) return fail(n.error());
  return key_id_hex(n->device_pub);
}

// value is handed back unchanged whether or not there is a key.
std::pair<std::array<std::uint8_t, 16>, std::optional<crypto::PublicKey32>> Keystore::device_key_public(
    const std::array<std::uint8_t, 16>& value) const {
  auto m = material_.lock();
  if (!m->has_value()) return {value, std::nullopt};
  return {value, (*m)->device_pub};
}

std::optional<std::string> Keystore::tls_cert_fingerprint() const {
  auto m = material_.lock();
  if (!m->has_value() || !(*m)->has_account()) return std::nullopt;
  return encoding::to_hex(crypto::sha256((*m)->tls_cert_der));
}

// Works on a copy so the key derivations run without the material lock. The account public key and
// the X25519 pair are computed from their stored secrets, not read from the record.
Result<AccountIdentity> Keystore::account_identity() const {
  std::optional<KeyMaterial> copy = material();
  if (!copy || !copy->has_account()) return fail(PnError::no_account());
  AccountIdentity id;
  id.account = crypto::ed25519_from_seed(copy->account_seed.span());
  id.device_seed = copy->device_seed;
  id.device_pub = copy->device_pub;
  id.device_id = key_id_hex(copy->device_pub);
  id.account_id = key_id_hex(id.account.public_key);
  id.tls_key_der = copy->tls_key_der;
  id.tls_cert_der = copy->tls_cert_der;
  id.x25519 = crypto::x25519_from_secret(copy->x25519_secret.span());
  return id;
}

}  // namespace pn

namespace pn::hex {

// Length is tested first, then the characters: 63 zeros and a "1" pass, 64 zeros fail, and so does
// a 64-character text with a "g" in it.
bool is_nonzero_hex64(std::string_view text) {
  if (text.size() != 64) return false;
  bool nonzero = false;
  for (char c : text) {
    const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!digit) return false;
    if (c != '0') nonzero = true;
  }
  return nonzero;
}

}  // namespace pn::hex

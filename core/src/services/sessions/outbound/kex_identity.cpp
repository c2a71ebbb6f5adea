#include "services/sessions/outbound/kex_identity.hpp"

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/primitives.hpp"
#include "identity/keystore/store.hpp"

namespace pn::outbound {

Result<KexIdentity> cert_kex_identity(const IdentityManager& identity) {
  const Keystore& keystore = *identity.keystore();
  auto id = keystore.nearby_identity();
  if (!id) return fail(id.error());
  auto cert = identity.self_cert();
  auto account = keystore.account_identity();
  if (!cert || !account) return fail(ErrorKind::NoAccount, "this device holds no device certificate");
  KexIdentity me;
  me.device_seed = id->device_seed;
  me.device_pub = id->device_pub;
  me.cert = std::move(*cert);
  me.tls_cert_fp_hex = encoding::to_hex(crypto::sha256(id->tls_cert_der));
  me.account_key = account->account.public_key;
  return me;
}

}  // namespace pn::outbound

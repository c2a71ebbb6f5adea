#include "runtime/core_session/kex_identity.hpp"

#include "domain/crypto/encoding.hpp"
#include "identity/keystore/store.hpp"
#include "runtime/core_session/core_session.hpp"

namespace pn::core_session {

Result<outbound::KexIdentity> cert_kex_identity(CoreSession& s) {
  auto id = s.keystore().nearby_identity();
  if (!id) return fail(id.error());
  auto cert = s.identity_manager().self_cert();
  auto account = s.keystore().account_identity();
  if (!cert || !account) return fail(ErrorKind::NoAccount, "this device holds no device certificate");
  outbound::KexIdentity me;
  me.device_seed = id->device_seed;
  me.device_pub = id->device_pub;
  me.cert = std::move(*cert);
  me.tls_cert_fp_hex = encoding::to_hex(crypto::sha256(id->tls_cert_der));
  me.account_key = account->account.public_key;
  return me;
}

}  // namespace pn::core_session

/*
 * Derives the device id and TLS fingerprint as hex SHA-256 digests of the stored public key and
 * certificate, so both stay stable while the keys do; missing nearby keys are the one error.
 */
#include "session/nearby_lan/local_identity.hpp"

#include "domain/crypto/cert_body.hpp"
#include "domain/crypto/encoding.hpp"
#include "identity/keystore/store.hpp"
#include "identity/manager.hpp"

namespace pn::nearby_lan {

Result<LocalNearbyIdentity> local_identity(const IdentityManager& identity) {
  auto n = identity.keystore()->nearby_identity();
  if (!n) return fail(n.error());
  LocalNearbyIdentity id;
  id.device_pub = n->device_pub;
  id.device_id = encoding::to_hex(crypto::sha256(n->device_pub));
  id.tls_fingerprint = encoding::to_hex(crypto::sha256(n->tls_cert_der));
  id.device_type = "desktop";
  if (auto cert = identity.self_cert())
    if (auto body = CertBody::from_cbor(cert->body)) {
      id.display_name = body->name;
      // Without a readable certificate, or with an empty type in it, "desktop" stands.
      if (!body->type.empty()) id.device_type = body->type;
    }
  return id;
}

}  // namespace pn::nearby_lan

/*
 * Turns the stored account identity into signing credentials: both public keys become hex ids, the
 * device seed goes along unchanged, and no identity means an error.
 */
#include "session/share/identity_credentials.hpp"

#include "identity/keystore/identities.hpp"
#include "identity/keystore/store.hpp"
#include "identity/manager.hpp"

namespace pn::share {

Result<Credentials> IdentityCredentials::credentials() {
  auto id = identity_->keystore()->account_identity();
  if (!id) return fail(PnError::no_account());
  return Credentials{key_id_hex(id->account.public_key), key_id_hex(id->device_pub), id->device_seed};
}

}  // namespace pn::share

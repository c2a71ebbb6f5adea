/*
 * Builds the mailbox identity anew from the key store on each call, and passes device references
 * on to the account service while that service lives.
 */
#include "session/wiring/mailbox_identity_context.hpp"

#include "identity/keystore/identities.hpp"
#include "identity/keystore/store.hpp"
#include "identity/manager.hpp"
#include "session/account/account_service.hpp"

namespace pn::mailbox {

std::optional<MailboxIdentity> IdentityMailboxContext::identity() {
  auto id = identity_->keystore()->account_identity();
  if (!id) return std::nullopt;
  MailboxIdentity out;
  out.account_id = key_id_hex(id->account.public_key);
  out.device_id = key_id_hex(id->device_pub);
  out.device_seed = id->device_seed;
  out.account_seed = id->account.seed;
  out.account_pub = id->account.public_key;
  out.x25519_secret = id->x25519.secret;
  // The local secret is optional: without one the identity is still returned and this field keeps
  // its default.
  if (auto local = identity_->keystore()->local_secret()) out.local_secret = *local;
  return out;
}

// Once the account service is gone, the text comes back unchanged.
std::string IdentityMailboxContext::resolve_device_ref(const std::string& text) {
  auto account = account_.lock();
  return account ? account->resolve_device_ref(text) : text;
}

}  // namespace pn::mailbox

/*
 * Answers the sighting intake's account and friend questions by reading the key store, the roster
 * and the friends' books afresh on each call, keeping no copy.
 */
#include "session/wiring/sighting_accounts.hpp"

#include "domain/crypto/contact_lookup.hpp"
#include "identity/manager.hpp"
#include "session/friends/books.hpp"
#include "session/roster/roster_service.hpp"

namespace pn::sightings {

std::optional<std::string> BookAccounts::own_account_id() {
  auto id = identity_->keystore()->account_identity();
  if (!id) return std::nullopt;
  return key_id_hex(id->account.public_key);
}

// An ended session is an error here, so the caller can tell it from a roster that is merely empty.
Result<std::vector<SignedCertBody>> BookAccounts::roster() {
  auto roster = roster_.lock();
  if (!roster) return fail(ErrorKind::Internal, "the session has ended");
  return roster->snapshot();
}

// Ids are copied out under the lock; an unknown account gives an empty list.
std::vector<std::string> BookAccounts::friend_devices_of(const std::string& account_id) {
  std::vector<std::string> out;
  auto fd = books_->devices.lock();
  if (auto it = fd->find(account_id); it != fd->end())
    for (const auto& d : it->second) out.push_back(d.first);
  return out;
}

// A stored contact with an empty handle counts as having none.
std::optional<std::string> BookAccounts::contact_handle(const std::string& account_id) {
  auto c = books_->contacts.lock();
  if (auto rec = contact_store::get(c->fields, account_id); rec && !rec->handle.empty()) return rec->handle;
  return std::nullopt;
}

bool BookAccounts::is_friend(const std::string& account_id) {
  auto c = books_->contacts.lock();
  auto rec = contact_store::get(c->fields, account_id);
  return rec && rec->level == contact_store::ContactLevel::Friend;
}

}  // namespace pn::sightings

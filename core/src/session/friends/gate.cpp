// The receive gate: who a session-hello proves its sender to be, whether a
// contact may reach this device, and the verdict the consent decision is
// taken from. Each reads the stores under their locks, one at a time.
#include "domain/crypto/encoding.hpp"
#include "domain/crypto/kex.hpp"
#include "session/friends/friends_service.hpp"

namespace pn::friends {

std::optional<RecvGateVerdict> FriendsService::recv_gate_verdict(const std::optional<std::string>& account,
                                                                 bool wanted) {
  if (!wanted) return std::nullopt;
  RecvGateVerdict v;
  if (!account) return v;
  {
    // The contacts lock ends with this statement, before accepted_ is locked below, so the two are
    // never held together. An unknown contact, or one not at Friend level, leaves auto_accept
    // false whatever its stored flag says.
    auto r = contact_store::get(*books_->contacts.lock(), *account);
    v.auto_accept = r && r->level == ContactLevel::Friend && r->auto_accept;
  }
  v.graph_fresh = graph_fresh(context_->last_friend_reconcile(), now_s());
  // This clock reading is in milliseconds, the unit record_offer_accepted passes in, while
  // graph_fresh above is given seconds.
  v.preauth = accepted_.lock()->preauthorised(*account, clock_->unix_now_ms());
  // Set for every named account, even one the store does not hold: with auto_accept false and no
  // preauth, such a sender leads to a question.
  v.has_account = true;
  return v;
}

bool FriendsService::friend_device_allowed(const std::string& account) {
  auto id = context_->identity();
  if (!id) return true;
  return device_allowed(contact_store::get_raw(*books_->contacts.lock(), account), id->device_id);
}

bool FriendsService::friend_device_allowed(const std::optional<std::string>& account) {
  return !account || friend_device_allowed(*account);
}

std::optional<FriendSender> FriendsService::identify_friend_sender(const control::SessionHello& hello) {
  // Copied under the lock so that verifying the hello against one friend key after another runs
  // without it. The ids come from this same copy, which is why r is used without a check.
  const ContactStore store = *books_->contacts.lock();
  const auto fields = session_kex::fields_of(hello);
  for (const auto& account : contact_store::friend_account_ids(store)) {
    auto r = contact_store::get(store, account);
    auto verified = session_kex::verify_hello(fields, r->pubkey);
    if (!verified) continue;
    return FriendSender{account, r->handle, encoding::to_hex(crypto::sha256(verified->body.did)), r->pubkey};
  }
  return std::nullopt;
}

SenderIdentity FriendsService::identify_sender(const control::SessionHello& hello) {
  auto id = context_->identity();
  if (!id) return UnknownSender{};
  // Tried before the friends, so a hello that verifies under this account's key is never reported
  // as a friend's, even if a contact carried the same key.
  if (session_kex::verify_hello(session_kex::fields_of(hello), id->account_pub)) return OwnAccountSender{};
  if (auto f = identify_friend_sender(hello)) return std::move(*f);
  return UnknownSender{};
}

void FriendsService::record_offer_accepted(const std::string& account_id) {
  accepted_.lock()->record(account_id, clock_->unix_now_ms());
}

void FriendsService::withdraw_offer_accepted(const std::string& account_id) { accepted_.lock()->withdraw(account_id); }

}  // namespace pn::friends

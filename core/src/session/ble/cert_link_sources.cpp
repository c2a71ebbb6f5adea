/*
 * Answers what the BLE certificate exchanges ask about this device, its friends and their device
 * lists, reading identity and relations anew on each call instead of caching them. Calls that need
 * this device's keys first lock the weak identity; once it is gone they return a cancelled error,
 * nullopt or false, so a late exchange ends there. Tag matching, recording a proven account and
 * spawning tasks pass straight to the shared context.
 */
#include "session/ble/cert_link_sources.hpp"

#include <algorithm>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/kex.hpp"
#include "domain/crypto/sibling_beacon.hpp"
#include "services/friends/recv_gate.hpp"
#include "services/sessions/outbound/kex_identity.hpp"
#include "session/ble/cert_links.hpp"

namespace pn::ble_service {

bool friend_lists_device(peers::Relations& relations, const std::string& friend_account,
                         const std::string& device_id) {
  // The friend's device list holds device ids: this device's, not its
  // account's. An empty list restricts nothing, as at the receive gate.
  auto relation = relations.account_relation(friend_account);
  const auto& contact = relation.contact;
  // A missing contact or a level other than Friend answers false before the device list is looked
  // at, so the empty-list rule cannot let in someone who is not a friend.
  return contact && contact->level == ContactLevel::Friend && friends::device_allowed(contact, device_id);
}

Result<outbound::KexIdentity> CertLinkSources::kex_identity() {
  auto identity = identity_.lock();
  if (!identity) return fail(PnError::cancelled());
  return outbound::cert_kex_identity(*identity);
}

std::optional<nearby::same_account_kex::LocalHelloIdentity> CertLinkSources::hello_identity() {
  auto identity = identity_.lock();
  if (!identity) return std::nullopt;
  const Keystore& keys = *identity->keystore();
  auto account = keys.account_identity();
  auto own_cert = identity->self_cert();
  auto nearby = keys.nearby_identity();
  // All three must be present. A device lacking its account, its own certificate or its nearby
  // identity gets nullopt, which the answering side turns into a refusal.
  if (!account || !own_cert || !nearby) return std::nullopt;
  return nearby::same_account_kex::LocalHelloIdentity{encoding::to_hex(crypto::sha256(nearby->tls_cert_der)),
                                                      nearby->device_seed, nearby->device_pub,
                                                      account->account.public_key, cert_envelope::encode(*own_cert)};
}

std::optional<std::string> CertLinkSources::own_account_id() {
  auto identity = identity_.lock();
  if (!identity) return std::nullopt;
  auto account = identity->keystore()->account_identity();
  if (!account) return std::nullopt;
  return key_id_hex(account->account.public_key);
}

std::vector<std::pair<std::string, crypto::PublicKey32>> CertLinkSources::friend_account_keys() {
  std::vector<std::pair<std::string, crypto::PublicKey32>> out;
  for (const auto& [account, devices] : relations_->friend_devices()) {
    auto relation = relations_->account_relation(account);
    // The device map alone does not make an account a friend: one without a contact, or with a
    // contact below or beside Friend level, adds no key for a hello to verify under.
    if (!relation.contact || relation.contact->level != ContactLevel::Friend) continue;
    crypto::PublicKey32 key{};
    std::copy(relation.contact->pubkey.begin(), relation.contact->pubkey.end(), key.begin());
    out.emplace_back(account, key);
  }
  return out;
}

bool CertLinkSources::friend_acl_names_this_device(const std::string& friend_account) {
  auto identity = identity_.lock();
  if (!identity) return false;
  auto own = identity->keystore()->device_id_hex();
  return own && friend_lists_device(*relations_, friend_account, *own);
}

Result<std::string> CertLinkSources::friend_dial_tag(const crypto::PublicKey32& friend_account_key) {
  auto identity = identity_.lock();
  if (!identity) return fail(PnError::cancelled());
  const Keystore& keys = *identity->keystore();
  auto id = keys.account_identity();
  auto own = keys.device_id_hex();
  if (!id || !own) return fail(ErrorKind::NoAccount, "friend dial: this device holds no account identity");
  // The key comes from this account's secret seed and the friend's public key, so the tag differs
  // from friend to friend. Device id and epoch go in as well, so it also differs per device and
  // changes when the epoch turns.
  auto pair = friend_tag::derive_key(id->account.seed.span(), friend_account_key);
  if (!pair) return fail(pair.error());
  const std::uint64_t epoch = beacon::epoch_of_unix_ms(clock_->unix_now_ms());
  return encoding::to_hex(friend_tag::build_input(kFriendDialLabel, pair->span(), id->account.public_key, *own, epoch));
}

std::optional<wires::ble::FriendDialMatch> CertLinkSources::match_friend_tag(const std::string& tag) {
  return context_->match_friend_tag(tag);
}

void CertLinkSources::prove_device_account(const std::string& device_id, const std::string& account_id) {
  context_->prove_device_account(device_id, account_id);
}

void CertLinkSources::spawn(boost::asio::awaitable<void> task) { context_->spawn(std::move(task)); }

}  // namespace pn::ble_service

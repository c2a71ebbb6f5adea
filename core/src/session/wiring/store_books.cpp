/*
 * Answers the peers service's questions by locking the weak reference to one store per call and
 * reading that store directly. A store that is gone gives the same answer as one that holds
 * nothing: no value, an empty collection or false. Callers therefore cannot tell the two apart.
 * Where a method also takes a store's own lock, it releases it before returning, so results are a
 * picture of that moment and may be outdated by the next call.
 */
#include "session/wiring/store_books.hpp"

#include "domain/crypto/cert_body.hpp"
#include "domain/sm/peer_transfer.hpp"
#include "identity/manager.hpp"
#include "services/friends/contact_store.hpp"
#include "services/pairing/pairing_service.hpp"
#include "services/quick_share/quick_share.hpp"
#include "session/friends/books.hpp"
#include "session/lan_book/lan_book.hpp"
#include "session/nearby_lan/nearby_lan.hpp"
#include "session/peers/peers_service.hpp"
#include "session/revocation/revocations.hpp"
#include "session/roster/roster_service.hpp"

namespace pn::peers {

// ---- the account ------------------------------------------------------------------

std::optional<OwnIds> StoreBooks::own_ids() {
  auto identity = p_.identity.lock();
  if (!identity) return std::nullopt;
  auto id = identity->keystore()->account_identity();
  if (!id) return std::nullopt;
  return OwnIds{key_id_hex(id->account.public_key), key_id_hex(id->device_pub)};
}

// `devices` lists each roster entry, while the two certified lists take only entries whose
// certificate decodes. Those two are pushed together, so the same index in both means the same
// device, but it need not match the index in `devices`. With three entries of which the second
// fails to decode, `devices` has three items and the certified lists two, and certified index 1 is
// the third entry.
std::optional<RosterView> StoreBooks::roster() {
  auto roster = p_.roster.lock();
  if (!roster) return std::nullopt;
  auto store = roster->store();
  if (!store) return std::nullopt;
  RosterView view;
  view.own_device_id = (*store)->own_device_id();
  for (const auto& e : (*store)->list_devices()) {
    view.devices.push_back(e.device_id);
    if (auto body = CertBody::from_cbor(e.cert_cbor)) {
      view.certified.push_back(key_id_hex(body->did));
      view.certified_keys.push_back(body->did);
    }
  }
  return view;
}

// An empty set means either that nothing is revoked or that the service is gone.
std::set<std::string> StoreBooks::revoked_devices() {
  auto revocations = p_.revocations.lock();
  return revocations ? revocations->revoked() : std::set<std::string>{};
}

std::optional<ContactRecord> StoreBooks::contact(const std::string& account_id) {
  auto books = p_.friends.lock();
  if (!books) return std::nullopt;
  return contact_store::get(*books->contacts.lock(), account_id);
}

// Reads through get_raw, unlike contact(), and looks for the Removed level. An account with no
// record at all is not an ended friendship.
bool StoreBooks::friendship_ended(const std::string& account_id) {
  auto books = p_.friends.lock();
  if (!books) return false;
  auto raw = contact_store::get_raw(*books->contacts.lock(), account_id);
  return raw && raw->level == ContactLevel::Removed;
}

bool StoreBooks::blocked(const std::string& account_id) {
  auto books = p_.friends.lock();
  return books && contact_store::is_blocked(*books->contacts.lock(), account_id);
}

// The contact store is keyed by field name, so keys without the contact prefix are skipped and the
// rest of the key is the account id: the prefix followed by "ab12" yields "ab12". The lock is held
// for the whole loop, and the lookup is given the locked store instead of locking again.
std::vector<std::string> StoreBooks::friend_accounts() {
  std::vector<std::string> accounts;
  auto books = p_.friends.lock();
  if (!books) return accounts;
  auto store = books->contacts.lock();
  for (const auto& [key, field] : store->fields) {
    if (!key.starts_with(kContactFieldPrefix)) continue;
    std::string account = key.substr(kContactFieldPrefix.size());
    auto record = contact_store::get(*store, account);
    if (record && record->level == ContactLevel::Friend) accounts.push_back(std::move(account));
  }
  return accounts;
}

// `books` is declared before `known` so that the lock guard goes first on return, while the strong
// reference still keeps the locked object alive. The other friend lookups rely on the same order.
std::vector<std::string> StoreBooks::friend_device_ids(const std::string& account_id) {
  std::vector<std::string> ids;
  auto books = p_.friends.lock();
  if (!books) return ids;
  auto known = books->devices.lock();
  if (auto it = known->find(account_id); it != known->end())
    for (const auto& [id, key] : it->second) ids.push_back(id);
  return ids;
}

// The map is keyed by account, so finding a device means scanning each account's devices until the
// first match. The key in the result can be empty for a device known by id alone.
std::optional<FriendDeviceEntry> StoreBooks::friend_device(const std::string& device_id) {
  auto books = p_.friends.lock();
  if (!books) return std::nullopt;
  auto known = books->devices.lock();
  for (const auto& [account, devices] : *known)
    for (const auto& [id, key] : devices)
      if (id == device_id) return FriendDeviceEntry{account, key};
  return std::nullopt;
}

// Devices whose key is not known are left out, so this list can be shorter than the ids that
// friend_device_ids gives.
std::vector<std::pair<std::string, std::array<std::uint8_t, 32>>> StoreBooks::friend_device_keys() {
  std::vector<std::pair<std::string, std::array<std::uint8_t, 32>>> out;
  auto books = p_.friends.lock();
  if (!books) return out;
  auto known = books->devices.lock();
  for (const auto& [account, devices] : *known)
    for (const auto& [id, key] : devices)
      if (key) out.emplace_back(id, *key);
  return out;
}

std::optional<std::string> StoreBooks::proven_account(const std::string& device_id) {
  auto books = p_.friends.lock();
  if (!books) return std::nullopt;
  auto p = books->proven.lock();
  if (auto it = p->map.find(device_id); it != p->map.end()) return it->second;
  return std::nullopt;
}

// ---- the nearby books -------------------------------------------------------------

std::optional<PairingRecord> StoreBooks::pairing_record(const std::string& device_id) {
  auto pairing = p_.pairing.lock();
  return pairing ? pairing->record_for_peer(device_id) : std::nullopt;
}

std::vector<std::string> StoreBooks::paired_ids() {
  auto pairing = p_.pairing.lock();
  return pairing ? pairing->record_peer_ids() : std::vector<std::string>{};
}

// Completed pairings come first, then the quick records, which are read under their own lock.
// Nothing here removes duplicates, so a peer present in both appears twice.
std::vector<PairingRecord> StoreBooks::nearby_records() {
  auto pairing = p_.pairing.lock();
  if (!pairing) return {};
  auto out = pairing->completed_records();
  auto q = pairing->quick_records.lock();
  for (const auto& [peer, r] : q->map) out.push_back(r.pairing);
  return out;
}

std::optional<QuickShareRecord> StoreBooks::quick_share_record(const std::string& device_id) {
  auto quick = p_.quick.lock();
  if (!quick) return std::nullopt;
  auto q = quick->record_for_peer(device_id);
  if (!q) return std::nullopt;
  return QuickShareRecord{std::move(q->pairing), q->peer_addr};
}

bool StoreBooks::unpair_guarded(const std::string& device_id) {
  auto pairing = p_.pairing.lock();
  return pairing && pairing->is_unpair_guarded(device_id);
}

std::optional<boost::asio::ip::tcp::endpoint> StoreBooks::pairing_addr(const std::string& device_id) {
  auto pairing = p_.pairing.lock();
  return pairing ? pairing->peer_addr(device_id) : std::nullopt;
}

std::optional<boost::asio::ip::tcp::endpoint> StoreBooks::unverified_addr(const std::string& device_id) {
  auto pairing = p_.pairing.lock();
  return pairing ? pairing->unverified_addr(device_id) : std::nullopt;
}

// remember_in_book passes on an address without a port, so the caller has to supply the port to
// get an endpoint back.
std::optional<boost::asio::ip::tcp::endpoint> StoreBooks::book_addr(const std::string& device_id,
                                                                    std::uint16_t port) {
  auto book = p_.book.lock();
  return book ? book->fresh_endpoint(device_id, port) : std::nullopt;
}

void StoreBooks::remember_in_book(const std::string& device_id, const boost::asio::ip::address& ip,
                                  std::int64_t now_ms) {
  if (auto book = p_.book.lock()) book->remember(device_id, ip, now_ms);
}

std::vector<boost::asio::ip::tcp::endpoint> StoreBooks::sightings(const std::string& device_id) {
  auto nearby = p_.nearby.lock();
  return nearby ? nearby->lan_candidates(device_id) : std::vector<boost::asio::ip::tcp::endpoint>{};
}

// Any phase other than Idle counts as running.
bool StoreBooks::transfer_running(const std::string& device_id) {
  auto transfers = p_.transfers.lock();
  return transfers && transfers->phase_of(device_id) != sm::PeerPhase::Idle;
}

std::optional<std::string> StoreBooks::verified_at(const boost::asio::ip::address& ip) {
  auto pairing = p_.pairing.lock();
  return pairing ? pairing->peer_verified_at(ip) : std::nullopt;
}

std::optional<std::string> StoreBooks::ble_handle(const std::string& device_id) {
  auto pairing = p_.pairing.lock();
  return pairing ? pairing->ble_handle_for_peer(device_id) : std::nullopt;
}

std::optional<std::string> StoreBooks::ble_conn_peer(const std::string& conn_id) {
  auto pairing = p_.pairing.lock();
  return pairing ? pairing->peer_for_conn(conn_id) : std::nullopt;
}

// Erases the entry only while it still names the address given. If port 4000 failed but the entry
// now says port 4001, the newer address stays. With no entry the comparison is false and nothing
// happens.
void StoreBooks::drop_unverified(const std::string& device_id, const boost::asio::ip::tcp::endpoint& addr) {
  auto pairing = p_.pairing.lock();
  if (pairing && pairing->unverified_addr(device_id) == addr) pairing->unverified_peers.lock()->erase(device_id);
}

// One object is passed for both constructor arguments, once as the account books and once as the
// nearby books, so both sides share the same parts.
std::shared_ptr<PeersService> make_peers_service(StoreBooksParts parts) {
  auto books = std::make_shared<StoreBooks>(std::move(parts));
  return std::make_shared<PeersService>(books, books);
}

}  // namespace pn::peers

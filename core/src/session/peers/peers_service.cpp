/*
 * Answers who a device or account is, which keys prove it and where to dial it, by combining
 * lookups in the account books and the nearby books afresh on every call. The class that classify
 * finds is the base rule: the LAN address book is read and written only for devices that have one,
 * and BLE trust falls back on it. Addresses run from those backed by a pairing or the book down to
 * merely announced ones, which control_dial_order marks as candidates. The one piece of state held
 * here is the atomic stop flag, which gates the address book write and leaves the reads working.
 */
#include "session/peers/peers_service.hpp"

#include <algorithm>

#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"

namespace pn::peers {

namespace {

bool contains(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Keeps the host and swaps the port: a peer seen on port 40000 comes back as the same host on
// 53318 when given kLanControlPort. No endpoint in, none out, so callers can pass a lookup result
// straight through.
std::optional<boost::asio::ip::tcp::endpoint> on_port(const std::optional<boost::asio::ip::tcp::endpoint>& at,
                                                      std::uint16_t port) {
  if (!at) return std::nullopt;
  return boost::asio::ip::tcp::endpoint(at->address(), port);
}

}  // namespace

PeersService::PeersService(std::shared_ptr<AccountBooks> account, std::shared_ptr<NearbyBooks> nearby)
    : account_(std::move(account)), nearby_(std::move(nearby)) {}

void PeersService::start() { stopped_.store(false); }

// Only raises the flag and waits for nothing: a remember_lan_address that has already passed its
// check can still finish its write.
void PeersService::async_stop() { stopped_.store(true); }

// ---- Relations ----------------------------------------------------------------------

std::optional<PeerClass> PeersService::classify(const std::string& device_id) {
  // The pairing record is asked first and without a look at revocation, which only the
  // same-account step checks. A revoked device that still has a pairing record is therefore Paired
  // here; a caller that cares asks revoked as well, as ble_trust does.
  if (nearby_->pairing_record(device_id)) return PeerClass::Paired;
  if (check_own_device(device_id)) return PeerClass::SameAccount;
  if (account_->friend_device(device_id)) return PeerClass::Friend;
  return std::nullopt;
}

bool PeersService::revoked(const std::string& device_id) { return account_->revoked_devices().contains(device_id); }

std::set<std::string> PeersService::revoked_devices() { return account_->revoked_devices(); }

// Succeeds only for another, unrevoked device of this account. A missing roster, this device's own
// id, a revoked id and an unlisted id all give the same unknown-device error, so the caller can't
// tell them apart. The roster test comes first because the later ones dereference it.
Status PeersService::check_own_device(const std::string& device_id) {
  auto roster = account_->roster();
  if (!roster || device_id == roster->own_device_id || revoked(device_id) || !contains(roster->devices, device_id))
    return fail(PnError::unknown_device(device_id));
  return {};
}

// Reads the certified list, not the full one: a device whose certificate doesn't decode is not in
// the roster here, though check_own_device may accept it. Revocation and this device's own id are
// not looked at.
bool PeersService::in_roster(const std::string& device_id) {
  auto roster = account_->roster();
  return roster && contains(roster->certified, device_id);
}

std::vector<std::string> PeersService::roster_devices() {
  auto roster = account_->roster();
  return roster ? roster->certified : std::vector<std::string>{};
}

// Takes the full device list, certified or not, less this device and the revoked ones: devices A,
// B, C with A as own and C revoked give just B. The revoked set is fetched once, before the loop,
// so every id is held against the same set.
std::vector<std::string> PeersService::sibling_device_ids() {
  auto roster = account_->roster();
  if (!roster) return {};
  const auto retired = account_->revoked_devices();
  std::vector<std::string> out;
  for (const auto& id : roster->devices)
    if (id != roster->own_device_id && !retired.contains(id)) out.push_back(id);
  return out;
}

std::optional<std::string> PeersService::account_of_device(const std::string& device_id) {
  if (device_id.empty()) return std::nullopt;
  std::optional<std::string> account;
  if (check_own_device(device_id)) {
    auto own = account_->own_ids();
    // A device of this account whose account id can't be read ends here, rather than being looked
    // up as a friend's.
    if (!own) return std::nullopt;
    account = own->account_id;
  }
  if (!account)
    if (auto f = account_->friend_device(device_id)) account = f->account_id;
  // The proven account is the last resort, used when neither the roster nor a friend's device list
  // names the device.
  if (!account) account = account_->proven_account(device_id);
  // The block applies whichever source named the account, so a blocked account looks the same as
  // an unknown one.
  if (!account || account_->blocked(*account)) return std::nullopt;
  return account;
}

AccountRelation PeersService::account_relation(const std::string& account_id) {
  if (account_id.empty()) return {};
  // The own account is matched before the contacts, so a contact record under the same id can't
  // turn it into a contact. Only the last return fills in ended; an empty id gives Unknown with
  // ended false.
  if (auto own = account_->own_ids(); own && own->account_id == account_id)
    return {AccountRelation::Kind::OwnAccount, {}};
  if (auto c = account_->contact(account_id)) return {AccountRelation::Kind::Contact, std::move(*c)};
  return {AccountRelation::Kind::Unknown, {}, account_->friendship_ended(account_id)};
}

std::vector<std::pair<std::string, std::vector<std::string>>> PeersService::friend_devices() {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (auto& account : account_->friend_accounts()) {
    // The ids are looked up before the account string is moved into the result; the other way
    // round the lookup would get a moved-from string.
    auto ids = account_->friend_device_ids(account);
    out.emplace_back(std::move(account), std::move(ids));
  }
  return out;
}

bool PeersService::unpair_guarded(const std::string& device_id) { return nearby_->unpair_guarded(device_id); }

PnError PeersService::unpaired_peer_error(const std::string& device_id) {
  if (unpair_guarded(device_id)) return PnError::protocol("pairing with this device is no longer valid — pair again");
  return PnError::unknown_device(device_id);
}

// The unpair guard outranks everything, even a running transfer. After it, a running transfer is
// enough by itself: a revoked device or a stranger with one is trusted, while a revoked device
// without one is refused even if it still classifies as Paired. An empty id never counts as having
// a transfer.
bool PeersService::ble_trust(const std::string& device_id) {
  const bool running = !device_id.empty() && nearby_->transfer_running(device_id);
  if (unpair_guarded(device_id)) return false;
  // A revoked device is dialled only to finish a transfer with it.
  if (revoked(device_id) && !running) return false;
  return running || classify(device_id).has_value();
}

// ---- Keys ---------------------------------------------------------------------------

std::optional<PairingRecord> PeersService::pairing(const std::string& device_id) {
  return nearby_->pairing_record(device_id);
}

std::optional<NearbyRecord> PeersService::nearby_record(const std::string& device_id) {
  // A pairing wins over a live quick share and carries no address, so peer_addr is set only for a
  // quick share. The dialling methods below rely on that.
  if (auto r = nearby_->pairing_record(device_id)) return NearbyRecord{std::move(*r), std::nullopt, false};
  if (auto q = nearby_->quick_share_record(device_id)) return NearbyRecord{std::move(q->record), q->peer_addr, true};
  return std::nullopt;
}

std::optional<std::array<std::uint8_t, 32>> PeersService::pairing_key(const std::string& device_id) {
  auto r = nearby_->pairing_record(device_id);
  if (!r) return std::nullopt;
  return r->pairing_key;
}

std::vector<std::string> PeersService::paired_ids() { return nearby_->paired_ids(); }

std::vector<PairingRecord> PeersService::nearby_records() { return nearby_->nearby_records(); }

// Gives nothing both for a device that is no friend's and for a friend's device whose key isn't
// known; friend_device tells the two apart.
std::optional<std::array<std::uint8_t, 32>> PeersService::friend_device_key(const std::string& device_id) {
  auto f = account_->friend_device(device_id);
  if (!f) return std::nullopt;
  return f->key;
}

std::optional<FriendDeviceEntry> PeersService::friend_device(const std::string& device_id) {
  return account_->friend_device(device_id);
}

std::optional<std::array<std::uint8_t, 32>> PeersService::friend_account_key(const std::string& account_id) {
  auto contact = account_->contact(account_id);
  // A contact below or beside the Friend level has a record too, but its key is not given out
  // here.
  if (!contact || contact->level != ContactLevel::Friend) return std::nullopt;
  return contact->pubkey;
}

// Joins pairings, roster and friend devices without removing repeats: a device both paired and in
// the roster is listed twice, the pairing's key first.
std::vector<std::pair<std::string, std::array<std::uint8_t, 32>>> PeersService::device_keys() {
  std::vector<std::pair<std::string, std::array<std::uint8_t, 32>>> out;
  for (auto& id : nearby_->paired_ids())
    if (auto r = nearby_->pairing_record(id)) out.emplace_back(std::move(id), r->peer_device_pub);
  // The index stops at the shorter of the two lists, so three ids with two keys give two pairs and
  // no read past the end.
  if (auto roster = account_->roster())
    for (std::size_t i = 0; i < roster->certified.size() && i < roster->certified_keys.size(); ++i)
      out.emplace_back(roster->certified[i], roster->certified_keys[i]);
  for (auto& entry : account_->friend_device_keys()) out.push_back(std::move(entry));
  return out;
}

// ---- Addresses ----------------------------------------------------------------------

std::vector<DialAddr> PeersService::control_dial_order(const std::string& device_id) {
  std::vector<DialAddr> out;
  // Drops empty and repeated addresses. The first mention keeps its flag, so an address from the
  // pairing that is also sighted stays a non-candidate; adding the announced ones last is what
  // makes this hold.
  auto add = [&](const std::optional<boost::asio::ip::tcp::endpoint>& a, bool candidate) {
    if (!a) return;
    for (const auto& o : out)
      if (o.addr == *a) return;
    out.push_back({*a, candidate});
  };
  add(nearby_->pairing_addr(device_id), false);
  add(book_control_addr(device_id), false);
  if (auto q = nearby_record(device_id)) add(on_port(q->peer_addr, kLanControlPort), false);
  // Anyone can announce any id; the session proves the device before anything is sent.
  for (const auto& c : nearby_->sightings(device_id)) add(c, true);
  add(nearby_->unverified_addr(device_id), true);
  return out;
}

std::optional<boost::asio::ip::tcp::endpoint> PeersService::control_addr(const std::string& device_id) {
  if (auto a = nearby_->pairing_addr(device_id)) return a;
  if (auto a = book_control_addr(device_id)) return a;
  // The inner address test matters: a pairing found here has none, and must fall through to the
  // announced address instead of returning empty.
  if (auto q = nearby_record(device_id); q && q->peer_addr) return on_port(q->peer_addr, kLanControlPort);
  // A paired device that went quiet and came back is known again only by its
  // announce: dialling it is safe, the session proves the pairing first.
  return nearby_->unverified_addr(device_id);
}

std::optional<boost::asio::ip::tcp::endpoint> PeersService::pairing_control_addr(const std::string& device_id) {
  // Whatever port the address was recorded with, the control port replaces it. Unlike
  // control_addr, the announced address is tried before the book.
  if (auto a = nearby_->pairing_addr(device_id)) return on_port(a, kLanControlPort);
  if (auto a = nearby_->unverified_addr(device_id)) return on_port(a, kLanControlPort);
  return book_control_addr(device_id);
}

std::optional<boost::asio::ip::tcp::endpoint> PeersService::pairing_addr(const std::string& device_id) {
  return nearby_->pairing_addr(device_id);
}

// An entry of a device no longer related stays in the book, but gives no address.
std::optional<boost::asio::ip::tcp::endpoint> PeersService::book_control_addr(const std::string& device_id) {
  if (!book_accepts(device_id)) return std::nullopt;
  return nearby_->book_addr(device_id, kLanControlPort);
}

std::optional<boost::asio::ip::tcp::endpoint> PeersService::lan_data_addr(const std::string& device_id) {
  if (!book_accepts(device_id)) return std::nullopt;
  return nearby_->book_addr(device_id, kLanDataPort);
}

std::vector<boost::asio::ip::tcp::endpoint> PeersService::sightings(const std::string& device_id) {
  return nearby_->sightings(device_id);
}

bool PeersService::book_accepts(const std::string& device_id) { return classify(device_id).has_value(); }

void PeersService::remember_lan_address(const std::string& device_id, const boost::asio::ip::address& ip,
                                        std::int64_t now_ms) {
  if (stopped_.load()) {
    log::debug(log_targets::svc_peers, "a LAN address seen after the close is not written to the address book");
    return;
  }
  // Strangers are dropped silently, so the book gains entries only for devices that classify at
  // the time of the call.
  if (!book_accepts(device_id)) return;
  nearby_->remember_in_book(device_id, ip, now_ms);
}

std::optional<std::string> PeersService::verified_at(const boost::asio::ip::address& ip) {
  return nearby_->verified_at(ip);
}

std::optional<std::string> PeersService::ble_handle(const std::string& device_id) {
  return nearby_->ble_handle(device_id);
}

std::optional<std::string> PeersService::ble_conn_peer(const std::string& conn_id) {
  return nearby_->ble_conn_peer(conn_id);
}

void PeersService::forget_announced(const std::string& device_id, const boost::asio::ip::tcp::endpoint& addr) {
  nearby_->drop_unverified(device_id, addr);
}

}  // namespace pn::peers

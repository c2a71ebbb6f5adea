// The session's side of the peers service: the stores it reads stay on the
// session (the roster, the revocations, the contacts and friends' devices,
// the pairing service with its quick shares, the LAN address book and the
// LAN sightings); each read holds the session for itself alone.
#include "runtime/core_session/peers_glue.hpp"

#include "domain/crypto/cert_body.hpp"
#include "domain/sm/peer_transfer.hpp"
#include "runtime/core_session/core_session.hpp"
#include "session/revocation/revocation_service.hpp"
#include "session/lan_book/lan_book.hpp"
#include "session/peers/context.hpp"
#include "session/peers/peers_service.hpp"
#include "services/quick_share/quick_share.hpp"

namespace pn::core_session {

namespace {

class SessionPeerBooks final : public peers::AccountBooks, public peers::NearbyBooks {
 public:
  explicit SessionPeerBooks(std::weak_ptr<CoreSession> s) : s_(std::move(s)) {}

  // ---- the account ------------------------------------------------------------------
  std::optional<peers::OwnIds> own_ids() override {
    auto s = s_.lock();
    auto ids = s ? s->identity_ids() : std::nullopt;
    if (!ids) return std::nullopt;
    return peers::OwnIds{ids->account_id, ids->device_id};
  }
  std::optional<peers::RosterView> roster() override {
    auto s = s_.lock();
    if (!s) return std::nullopt;
    auto store = s->roster_service().store();
    if (!store) return std::nullopt;
    peers::RosterView view;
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
  std::set<std::string> revoked_devices() override {
    auto s = s_.lock();
    return s ? s->revocations().revoked() : std::set<std::string>{};
  }
  std::optional<ContactRecord> contact(const std::string& account_id) override {
    auto s = s_.lock();
    if (!s) return std::nullopt;
    return contact_store::get(*s->contact_store.lock(), account_id);
  }
  bool blocked(const std::string& account_id) override {
    auto s = s_.lock();
    return s && contact_store::is_blocked(*s->contact_store.lock(), account_id);
  }
  std::vector<std::string> friend_accounts() override {
    std::vector<std::string> accounts;
    auto s = s_.lock();
    if (!s) return accounts;
    auto store = s->contact_store.lock();
    for (const auto& [key, field] : store->fields) {
      if (!key.starts_with(kContactFieldPrefix)) continue;
      std::string account = key.substr(kContactFieldPrefix.size());
      auto record = contact_store::get(*store, account);
      if (record && record->level == ContactLevel::Friend) accounts.push_back(std::move(account));
    }
    return accounts;
  }
  std::vector<std::string> friend_device_ids(const std::string& account_id) override {
    std::vector<std::string> ids;
    auto s = s_.lock();
    if (!s) return ids;
    auto known = s->friend_device_ids.lock();
    if (auto it = known->find(account_id); it != known->end())
      for (const auto& [id, key] : it->second) ids.push_back(id);
    return ids;
  }
  std::optional<peers::FriendDeviceEntry> friend_device(const std::string& device_id) override {
    auto s = s_.lock();
    if (!s) return std::nullopt;
    auto known = s->friend_device_ids.lock();
    for (const auto& [account, devices] : *known)
      for (const auto& [id, key] : devices)
        if (id == device_id) return peers::FriendDeviceEntry{account, key};
    return std::nullopt;
  }
  std::vector<std::pair<std::string, std::array<std::uint8_t, 32>>> friend_device_keys() override {
    std::vector<std::pair<std::string, std::array<std::uint8_t, 32>>> out;
    auto s = s_.lock();
    if (!s) return out;
    auto known = s->friend_device_ids.lock();
    for (const auto& [account, devices] : *known)
      for (const auto& [id, key] : devices)
        if (key) out.emplace_back(id, *key);
    return out;
  }
  std::optional<std::string> proven_account(const std::string& device_id) override {
    auto s = s_.lock();
    if (!s) return std::nullopt;
    auto p = s->proven_device_accounts.lock();
    if (auto it = p->map.find(device_id); it != p->map.end()) return it->second;
    return std::nullopt;
  }

  // ---- the nearby books -------------------------------------------------------------
  std::optional<PairingRecord> pairing_record(const std::string& device_id) override {
    auto s = s_.lock();
    return s ? s->pairing->record_for_peer(device_id) : std::nullopt;
  }
  std::vector<std::string> paired_ids() override {
    auto s = s_.lock();
    return s ? s->pairing->record_peer_ids() : std::vector<std::string>{};
  }
  std::vector<PairingRecord> nearby_records() override {
    auto s = s_.lock();
    if (!s) return {};
    auto out = s->pairing->completed_records();
    auto q = s->pairing->quick_records.lock();
    for (const auto& [peer, r] : q->map) out.push_back(r.pairing);
    return out;
  }
  std::optional<peers::QuickShareRecord> quick_share_record(const std::string& device_id) override {
    auto s = s_.lock();
    if (!s || !s->quick_share()) return std::nullopt;
    auto q = s->quick_share()->record_for_peer(device_id);
    if (!q) return std::nullopt;
    return peers::QuickShareRecord{std::move(q->pairing), q->peer_addr};
  }
  bool unpair_guarded(const std::string& device_id) override {
    auto s = s_.lock();
    return s && s->pairing->is_unpair_guarded(device_id);
  }
  std::optional<boost::asio::ip::tcp::endpoint> pairing_addr(const std::string& device_id) override {
    auto s = s_.lock();
    return s ? s->pairing->peer_addr(device_id) : std::nullopt;
  }
  std::optional<boost::asio::ip::tcp::endpoint> unverified_addr(const std::string& device_id) override {
    auto s = s_.lock();
    return s ? s->pairing->unverified_addr(device_id) : std::nullopt;
  }
  std::optional<boost::asio::ip::tcp::endpoint> book_addr(const std::string& device_id, std::uint16_t port) override {
    auto s = s_.lock();
    return s ? s->lan_book().fresh_endpoint(device_id, port) : std::nullopt;
  }
  void remember_in_book(const std::string& device_id, const boost::asio::ip::address& ip,
                        std::int64_t now_ms) override {
    if (auto s = s_.lock()) s->lan_book().remember(device_id, ip, now_ms);
  }
  std::vector<boost::asio::ip::tcp::endpoint> sightings(const std::string& device_id) override {
    auto s = s_.lock();
    return s ? s->nearby_lan().lan_candidates(device_id) : std::vector<boost::asio::ip::tcp::endpoint>{};
  }
  bool transfer_running(const std::string& device_id) override {
    auto s = s_.lock();
    return s && s->peer_transfers->phase_of(device_id) != sm::PeerPhase::Idle;
  }

 private:
  const std::weak_ptr<CoreSession> s_;
};

}  // namespace

std::shared_ptr<peers::PeersService> make_peers_service(std::weak_ptr<CoreSession> session) {
  auto books = std::make_shared<SessionPeerBooks>(std::move(session));
  return std::make_shared<peers::PeersService>(books, books);
}

}  // namespace pn::core_session

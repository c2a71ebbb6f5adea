// The session's side of the Bluetooth LE service: this device's keys, the
// account's contacts and friends' devices, the page and the unified device
// list, each read where it lives, holding the session weakly.
#include "runtime/core_session/ble_glue.hpp"

#include <algorithm>

#include "domain/crypto/cert_body.hpp"
#include "domain/crypto/encoding.hpp"
#include "domain/crypto/kex.hpp"
#include "domain/crypto/primitives.hpp"
#include "domain/crypto/sibling_beacon.hpp"
#include "domain/sm/tables.hpp"
#include "runtime/core_session/app_lifecycle.hpp"
#include "runtime/core_session/core_session.hpp"
#include "runtime/core_session/nearby_routing.hpp"
#include "session/receive_drivers/receive_drivers.hpp"
#include "services/discovery/unified/hub.hpp"
#include "services/sessions/outbound/kex_identity.hpp"
#include "session/friends/friends_service.hpp"
#include "session/nearby_send/nearby_send_service.hpp"
#include "session/pair_state/ble_lines.hpp"
#include "session/peers/peers_service.hpp"
#include "session/quick_share/quick_share_service.hpp"
#include "session/receive_drivers/ble_lines.hpp"

namespace pn::core_session {

namespace {

// A friend whose access list lets it reach this device: the receive gate's
// answer (an empty list restricts nothing) for a friend-level contact.
bool friend_acl_names_device(CoreSession& s, const std::string& friend_account) {
  if (contact_store::level_of(*s.contact_store.lock(), friend_account) != ContactLevel::Friend) return false;
  return s.friends().friend_device_allowed(friend_account);
}

class SessionBleContext final : public ble_service::BleContext {
 public:
  explicit SessionBleContext(std::weak_ptr<CoreSession> s) : s_(std::move(s)) {}

  std::optional<std::array<std::uint8_t, 32>> device_key() override {
    auto s = s_.lock();
    if (!s) return std::nullopt;
    auto id = s->keystore().nearby_identity();
    if (!id) return std::nullopt;
    std::array<std::uint8_t, 32> key{};
    std::copy_n(id->device_pub.data(), key.size(), key.begin());
    return key;
  }
  std::optional<std::string> own_device_id() override {
    auto s = s_.lock();
    if (!s) return std::nullopt;
    auto id = s->keystore().device_id_hex();
    if (!id) return std::nullopt;
    return *id;
  }
  std::optional<ControlMessage> seal_salt_advert(const std::string& peer_key) override {
    auto s = s_.lock();
    if (!s) return std::nullopt;
    return ControlMessage(s->seal_salt_advert(peer_key));
  }
  void settings_changed() override {
    if (auto s = s_.lock()) s->notify_settings_changed();
  }
  std::optional<std::int64_t> background_since_ms() override {
    auto s = s_.lock();
    auto edge = app_lifecycle::current_edge();
    if (!s || !edge || edge->state != sm::AppLifecycleSpec::State::Background) return std::nullopt;
    // The edge is stamped on the table's clock; the wire reads the session's.
    const std::int64_t held = sm::app_lifecycle_table().clock().monotonic_ms() - edge->since_ms;
    return s->clock().monotonic_ms() - held;
  }
  bool friend_gate_open(const std::string& peer_id) override {
    auto s = s_.lock();
    if (!s) return false;
    std::optional<std::string> friend_account;
    {
      auto f = s->friend_device_ids.lock();
      for (const auto& [account, devices] : *f)
        for (const auto& d : devices)
          if (d.first == peer_id) friend_account = account;
    }
    if (!friend_account) return true;
    return friend_acl_names_device(*s, *friend_account);
  }
  std::optional<std::string> peer_of_beacon(const std::array<std::uint8_t, 8>& tag) override {
    auto s = s_.lock();
    if (!s) return std::nullopt;
    for (const auto& peer : s->pairing->record_peer_ids()) {
      auto record = s->pairing->record_for_peer(peer);
      if (record && wires::ble::visible_tag(record->peer_device_pub) == tag) return peer;
    }
    // The account's other devices, by the keys their certificates carry.
    if (auto roster = s->roster_snapshot())
      for (const auto& cert : *roster) {
        auto body = CertBody::from_cbor(crypto::ByteView(cert.body.data(), cert.body.size()));
        if (!body) continue;
        if (wires::ble::visible_tag(body->did) == tag) return encoding::to_hex(crypto::sha256(body->did));
      }
    // A friend's device: by the key held for it, or by the token its LAN announce carried.
    {
      auto f = s->friend_device_ids.lock();
      for (const auto& [account, devices] : *f)
        for (const auto& [id, key] : devices)
          if (key && wires::ble::visible_tag(*key) == tag) return id;
    }
    std::optional<std::string> announced;
    {
      auto reg = s->unified_hub->registry.lock();
      if (auto it = reg->ble_aliases.find(encoding::to_hex(tag)); it != reg->ble_aliases.end()) announced = it->second;
    }
    if (announced && s->peers().classify(*announced) == peers::PeerClass::Friend) return announced;
    return std::nullopt;
  }

 private:
  const std::weak_ptr<CoreSession> s_;
};

class SessionCertLinkContext final : public ble_service::CertLinkContext {
 public:
  explicit SessionCertLinkContext(std::weak_ptr<CoreSession> s) : s_(std::move(s)) {}

  Result<outbound::KexIdentity> kex_identity() override {
    auto s = s_.lock();
    if (!s) return fail(PnError::cancelled());
    return outbound::cert_kex_identity(s->identity_manager());
  }
  std::optional<nearby::same_account_kex::LocalHelloIdentity> hello_identity() override {
    auto s = s_.lock();
    if (!s) return std::nullopt;
    auto account = s->keystore().account_identity();
    auto own_cert = s->identity_manager().self_cert();
    auto nearby = s->keystore().nearby_identity();
    if (!account || !own_cert || !nearby) return std::nullopt;
    return nearby::same_account_kex::LocalHelloIdentity{encoding::to_hex(crypto::sha256(nearby->tls_cert_der)),
                                                        nearby->device_seed, nearby->device_pub,
                                                        account->account.public_key, cert_envelope::encode(*own_cert)};
  }
  std::optional<std::string> own_account_id() override {
    auto s = s_.lock();
    if (!s) return std::nullopt;
    auto ids = s->identity_ids();
    if (!ids) return std::nullopt;
    return ids->account_id;
  }
  std::vector<std::pair<std::string, crypto::PublicKey32>> friend_account_keys() override {
    std::vector<std::pair<std::string, crypto::PublicKey32>> out;
    auto s = s_.lock();
    if (!s) return out;
    const ContactStore contacts = *s->contact_store.lock();
    for (const auto& [key, value] : contacts.fields) {
      if (!key.starts_with(kContactFieldPrefix)) continue;
      const std::string account = key.substr(kContactFieldPrefix.size());
      auto rec = contact_store::get(contacts, account);
      if (!rec || rec->level != ContactLevel::Friend) continue;
      crypto::PublicKey32 friend_key{};
      std::copy(rec->pubkey.begin(), rec->pubkey.end(), friend_key.begin());
      out.emplace_back(account, friend_key);
    }
    return out;
  }
  bool friend_acl_names_this_device(const std::string& friend_account) override {
    auto s = s_.lock();
    return s && friend_acl_names_device(*s, friend_account);
  }
  Result<std::string> friend_dial_tag(const crypto::PublicKey32& friend_account_key) override {
    auto s = s_.lock();
    if (!s) return fail(PnError::cancelled());
    auto id = s->identity();
    auto own = s->keystore().device_id_hex();
    if (!id || !own) return fail(ErrorKind::NoAccount, "friend dial: this device holds no account identity");
    auto pair = friend_tag::derive_key(id->account.seed.span(), friend_account_key);
    if (!pair) return fail(pair.error());
    const std::uint64_t epoch = beacon::epoch_of_unix_ms(s->clock().unix_now_ms());
    return encoding::to_hex(
        friend_tag::build_input(ble_service::kFriendDialLabel, pair->span(), id->account.public_key, *own, epoch));
  }
  std::optional<wires::ble::FriendDialMatch> match_friend_tag(const std::string& tag) override {
    auto s = s_.lock();
    if (!s) return std::nullopt;
    auto m = friend_lan::match_friend_sighting(*s, {tag}, ble_service::kFriendDialLabel);
    if (!m) return std::nullopt;
    return wires::ble::FriendDialMatch{m->first, m->second};
  }
  void prove_device_account(const std::string& device_id, const std::string& account_id) override {
    if (auto s = s_.lock()) s->proven_device_accounts.lock()->insert(device_id, account_id);
  }
  void spawn(boost::asio::awaitable<void> task) override {
    if (auto s = s_.lock()) s->spawn_tracked(std::move(task));
  }

 private:
  const std::weak_ptr<CoreSession> s_;
};

class SessionDeviceRows final : public ble_service::DeviceRows {
 public:
  explicit SessionDeviceRows(std::weak_ptr<CoreSession> s) : s_(std::move(s)) {}

  std::optional<std::string> ble_token(const std::string& handle) override {
    auto s = s_.lock();
    if (!s) return std::nullopt;
    auto reg = s->unified_hub->registry.lock();
    for (const auto& [key, row] : reg->rows) {
      if (!row.ble_addr || row.ble_addr->size() != handle.size()) continue;
      if (!std::equal(handle.begin(), handle.end(), row.ble_addr->begin(),
                      [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
        continue;
      return row.ble_token;
    }
    return std::nullopt;
  }
  void sighting(const std::string& conn_id, const std::array<std::uint8_t, 8>& token, std::int16_t rssi,
                bool visible_beacon) override {
    if (auto s = s_.lock()) unified::resolve_unified_device(*s, token, conn_id, rssi, visible_beacon);
  }
  void wire_up(const std::string& device_id, bool sibling_authenticated) override {
    if (auto s = s_.lock()) unified::on_control_wire_up(s, device_id, sibling_authenticated);
  }
  void wire_down(const std::string& conn_or_peer) override {
    auto s = s_.lock();
    if (!s) return;
    UnifiedChanges batch;
    {
      auto reg = s->unified_hub->registry.lock();
      std::optional<std::string> key;
      if (auto it = reg->device_aliases.find(conn_or_peer); it != reg->device_aliases.end()) key = it->second;
      if (!key)
        for (const auto& [k, row] : reg->rows)
          if (row.ble_addr && *row.ble_addr == conn_or_peer) key = k;
      if (!key || !reg->contains(*key)) return;
      batch = reg->on_wire_down(*key, s->clock().monotonic_ms());
    }
    s->unified_hub->emit(std::move(batch));
  }
  void row_state(const std::string& device_id, std::optional<std::string_view> failure) override {
    auto s = s_.lock();
    if (!s) return;
    if (failure) s->unified_hub->refresh_device_row(device_id, UnifiedLinkState::Failed, std::string(*failure));
    else s->unified_hub->refresh_device_row(device_id, UnifiedLinkState::Connecting, std::nullopt);
  }

 private:
  const std::weak_ptr<CoreSession> s_;
};

}  // namespace

std::shared_ptr<ble_service::DeviceRows> make_ble_device_rows(std::weak_ptr<CoreSession> session) {
  return std::make_shared<SessionDeviceRows>(std::move(session));
}

std::shared_ptr<ble_service::BleService> make_ble_service(CoreSession& s,
                                                          std::shared_ptr<ble_service::DeviceRows> rows,
                                                          std::shared_ptr<wires::ble::LinkBook> book) {
  ble_service::BleParts parts;
  parts.context = std::make_shared<SessionBleContext>(s.weak_from_this());
  parts.cert_links = std::make_shared<SessionCertLinkContext>(s.weak_from_this());
  parts.rows = std::move(rows);
  parts.peers = peers::views_of(s.peers_handle());
  parts.book = std::move(book);
  parts.control = s.control;
  parts.mirrors = s.peer_mirrors;
  parts.transfers = s.peer_transfers;
  parts.quick = s.quick_share();
  parts.hello_replay = s.receive_drivers().hello_replay();
  parts.runtime = s.runtime_;
  parts.clock = s.clock_handle();
  return std::make_shared<ble_service::BleService>(std::move(parts));
}

void route_ble_lines(CoreSession& s, const std::shared_ptr<ble_service::DeviceRows>& rows) {
  auto& lines = s.ble_control->lines();
  lines.handle<wires::ble::QuickShareHandler>(s.quick_share_service().rendezvous());
  lines.handle<wires::ble::PairStateHandler>(std::make_shared<pair_state::BleLines>(
      s.pair_state_engine().weak_from_this(), rows, [weak = s.weak_from_this()](boost::asio::awaitable<void> task) {
        if (auto session = weak.lock()) session->spawn_tracked(std::move(task));
      }));
  receive_drivers::BleLineParts transfers;
  transfers.receive = s.receive_drivers().weak_from_this();
  transfers.identity = s.identity_manager_handle();
  transfers.control = s.control;
  transfers.transfers = s.peer_transfers;
  transfers.pairing = s.pairing;
  transfers.quick = s.quick_share();
  transfers.relations = s.peers_handle();
  transfers.pair_state = s.pair_state_engine().weak_from_this();
  transfers.sends = s.nearby_send().weak_from_this();
  transfers.wire = s.ble_control;
  lines.handle<wires::ble::TransferHandler>(std::make_shared<receive_drivers::BleLines>(std::move(transfers)));
}

}  // namespace pn::core_session

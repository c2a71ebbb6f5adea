// The core session as the BLE control wire's host: what the wire asks of
// the pairing service, the identity, the unified list and the page.
#include "runtime/core_session/ble_radio.hpp"

#include <algorithm>

#include "domain/crypto/cert_body.hpp"
#include "domain/crypto/encoding.hpp"
#include "domain/crypto/primitives.hpp"
#include "domain/sm/tables.hpp"
#include "runtime/core_session/app_lifecycle.hpp"
#include "runtime/core_session/ble_lines.hpp"
#include "runtime/core_session/ble_pairing.hpp"
#include "runtime/core_session/ble_friend_dial.hpp"
#include "runtime/core_session/ble_sibling_auth.hpp"
#include "runtime/core_session/core_session.hpp"
#include "session/peers/peers_service.hpp"
#include "session/enroll/enroll_service.hpp"
#include "runtime/core_session/pair_state_engine.hpp"
#include "runtime/core_session/pair_state_glue.hpp"
#include "session/quick_share/quick_share_service.hpp"
#include "services/control/mirror_registry.hpp"
#include "services/control/service.hpp"
#include "wires/ble/line_transport.hpp"
#include "runtime/core_session/nearby_routing.hpp"
#include "services/discovery/unified/hub.hpp"
#include "wires/ble/service.hpp"

namespace pn {

namespace {

// Each holds the pair-state engine, not the session, while it waits on the peer.
asio::awaitable<void> flush(std::weak_ptr<CoreSession> weak, std::string peer, ControlTransportHandle wire) {
  std::shared_ptr<pair_state::PairStateEngine> engine;
  if (auto s = weak.lock()) engine = s->pair_state_engine().shared_from_this();
  if (!engine) co_return;
  auto sent = engine->tables().flush_to(std::move(peer), std::move(wire));
  co_await std::move(sent);
}

asio::awaitable<void> beat(std::weak_ptr<CoreSession> weak, std::string peer, ControlTransportHandle wire) {
  auto s = weak.lock();
  if (!s) co_return;
  auto step = s->run_pair_state_heartbeat(std::move(peer), std::move(wire));
  s.reset();
  co_await std::move(step);
}

asio::awaitable<void> pair_state_glue_line(std::weak_ptr<CoreSession> weak, PairStateLine line) {
  auto s = weak.lock();
  if (!s) co_return;
  auto step = s->handle_pair_state_line(std::move(line));
  s.reset();
  co_await std::move(step);
}

class SessionBleHost final : public wires::ble::BleWireHost {
 public:
  // Who a peer is and its pairing key come from `peers`.
  SessionBleHost(std::weak_ptr<CoreSession> s, std::shared_ptr<peers::PeersService> peers)
      : s_(std::move(s)), peers_(std::move(peers)) {}

  std::optional<std::string> peer_for_conn(const std::string& conn_id) override {
    auto s = s_.lock();
    return s ? s->pairing->peer_for_conn(conn_id) : std::nullopt;
  }
  std::optional<std::string> peer_for_ble_handle(const std::string& handle) override {
    auto s = s_.lock();
    if (!s) return std::nullopt;
    auto handles = s->pairing->ble_handles.lock();
    for (const auto& [peer, h] : *handles)
      if (h == handle) return peer;
    return std::nullopt;
  }
  std::optional<std::string> ble_handle_for_peer(const std::string& peer_id) override {
    auto s = s_.lock();
    return s ? s->pairing->ble_handle_for_peer(peer_id) : std::nullopt;
  }
  void remember_link(const std::string& peer_handle, const std::string& peer_id, const std::string& conn_id) override {
    if (auto s = s_.lock()) {
      s->pairing->remember_conn_peer(peer_handle, peer_id);
      s->pairing->remember_ble_handle(peer_id, conn_id);
    }
  }
  bool transfer_running(const std::string& peer_id) override {
    auto s = s_.lock();
    return s && !peer_id.empty() && s->peer_transfers->phase_of(peer_id) != sm::PeerPhase::Idle;
  }
  std::optional<std::array<std::uint8_t, 32>> device_key() override {
    auto s = s_.lock();
    if (!s) return std::nullopt;
    auto id = s->keystore().nearby_identity();
    if (!id) return std::nullopt;
    std::array<std::uint8_t, 32> key{};
    std::copy_n(id->device_pub.data(), key.size(), key.begin());
    return key;
  }
  std::optional<ControlMessage> seal_salt_advert(const std::string& peer_key) override {
    auto s = s_.lock();
    if (!s) return std::nullopt;
    return ControlMessage(s->seal_salt_advert(peer_key));
  }
  std::optional<std::string> peer_ble_token(const std::string& handle) override {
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
  void resolve_sighting(const std::string& conn_id, const std::array<std::uint8_t, 8>& token, std::int16_t rssi,
                        bool visible_beacon) override {
    if (auto s = s_.lock()) unified::resolve_unified_device(*s, token, conn_id, rssi, visible_beacon);
  }
  void control_wire_down(const std::string& conn_or_peer) override {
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
  void settings_changed() override {
    if (auto s = s_.lock()) s->notify_settings_changed();
  }
  void radio_availability(std::uint8_t value, std::string_view cause) override {
    using State = sm::RadioAvailSpec::State;
    const bool phase = cause == sm::radio_cause::kBleRadioPhase;
    // A radio phase is 0 when powered on; the capability answer 1 when usable.
    const State state = (phase ? value == 0 : value != 0) ? State::Available : State::Off;
    sm::radio_avail_update(sm::radio_avail_table(), sm::radio_lane::kBle, state, !phase, cause);
  }
  void pending_pairing_failed(const std::string& pairing_id, const PnError& error) override {
    auto s = s_.lock();
    if (!s) return;
    // A refused rendezvous dial waits for the next sighting of its token.
    if (s->quick_share_service().rendezvous()->scan_dial_failed(pairing_id, error)) return;
    core_session::pairing_dial_failed(pairing_id);
    if (auto listener = s->pairing->listener(); listener && *listener) (*listener)->on_failed(pairing_id, error);
  }

  std::optional<std::array<std::uint8_t, 32>> pairing_key(const std::string& peer_id) override {
    return peers_->pairing_key(peer_id);
  }
  std::optional<std::string> own_device_id() override {
    auto s = s_.lock();
    if (!s) return std::nullopt;
    auto id = s->keystore().device_id_hex();
    if (!id) return std::nullopt;
    return *id;
  }
  void remember_conn_peer(const std::string& conn_id, const std::string& peer_id) override {
    if (auto s = s_.lock()) {
      s->pairing->remember_conn_peer(conn_id, peer_id);
      // The link the peer dialled is its link here too.
      s->pairing->remember_ble_handle(peer_id, conn_id);
    }
  }
  void seed_seal_salt(const std::string& peer_id, std::span<const std::uint8_t> salt) override {
    if (auto s = s_.lock()) s->control->salt_for_peer(peer_id, crypto::ByteView(salt));
  }
  wires::ble::PeerRelation relation(const std::string& peer_id) override {
    using R = wires::ble::PeerRelation;
    auto c = peers_->classify(peer_id);
    if (!c) return R::None;
    switch (*c) {
      case peers::PeerClass::SameAccount: return R::OwnAccount;
      case peers::PeerClass::Friend: return R::Friend;
      case peers::PeerClass::Paired: return R::Paired;
    }
    return R::None;
  }
  bool install_mirror_wire(const std::string& peer_id, std::shared_ptr<wires::ble::BleRawConn> raw) override {
    auto s = s_.lock();
    if (!s || s->peer_mirrors->live_engines(peer_id).empty()) return false;
    return s->peer_mirrors->offer_ble_wire(peer_id, wires::ble::line_transport(std::move(raw)));
  }
  void start_pair_state(const std::string& peer_id, std::shared_ptr<wires::ble::BleRawConn> raw,
                        bool heartbeat) override {
    auto s = s_.lock();
    if (!s) return;
    // The peer proved its pairing key on this link: its control wire is up.
    unified::on_control_wire_up(s, peer_id, false);
    auto wire = wires::ble::line_transport(std::move(raw));
    if (pair_state::outbox_has_live(*s, peer_id)) s->spawn_tracked(flush(s_, peer_id, wire));
    if (heartbeat) s->spawn_tracked(beat(s_, peer_id, wire));
  }
  void pair_state_line(const std::string& conn_id, const std::string& peer_id,
                       std::shared_ptr<wires::ble::BleRawConn> raw, const ControlMessage& line, bool) override {
    auto s = s_.lock();
    const auto* carrier = line.get_if<control::PairStateFrame>();
    if (!s || !carrier) return;
    s->spawn_tracked(pair_state_glue_line(
        s_, PairStateLine{conn_id, peer_id, *carrier, wires::ble::line_transport(std::move(raw))}));
  }
  Status unknown_peer_nack(const std::string& peer_id, const std::string& conn_id) override {
    auto s = s_.lock();
    if (!s) return {};
    return pair_state::receive_unknown_peer_nack(*s, peer_id, conn_id, false);
  }
  asio::awaitable<Status> session_hello(std::string conn_id, std::shared_ptr<wires::ble::BleRawConn> raw,
                                        std::string line) override {
    auto s = s_.lock();
    if (!s) co_return Status{};
    auto served = core_session::ble_session_hello(std::move(s), std::move(conn_id), std::move(raw), std::move(line),
                                                  nullptr);
    co_return co_await std::move(served);
  }
  asio::awaitable<Status> sealed_line(std::string conn_id, std::string peer_id,
                                      std::shared_ptr<wires::ble::BleRawConn> raw, std::string frame,
                                      bool authenticated) override {
    auto s = s_.lock();
    if (!s) co_return Status{};
    auto opened = core_session::ble_sealed_line(std::move(s), std::move(conn_id), std::move(peer_id), std::move(raw),
                                                std::move(frame), authenticated);
    co_return co_await std::move(opened);
  }
  asio::awaitable<Status> candidates(std::string conn_id, std::string peer_id,
                                     std::shared_ptr<wires::ble::BleRawConn> raw, ControlMessage line) override {
    auto s = s_.lock();
    if (!s) co_return Status{};
    auto driven = core_session::ble_candidates(std::move(s), std::move(conn_id), std::move(peer_id), std::move(raw),
                                               std::move(line));
    co_return co_await std::move(driven);
  }
  asio::awaitable<Status> pairing_line(std::string conn_id, std::shared_ptr<wires::ble::BleRawConn> raw,
                                       std::string line) override {
    auto s = s_.lock();
    if (!s) co_return Status{};
    auto received = core_session::receive_pairing_over_ble(std::move(s), std::move(conn_id), std::move(raw),
                                                           std::move(line));
    co_return co_await std::move(received);
  }
  asio::awaitable<Status> enrollment_line(std::string conn_id, std::shared_ptr<wires::ble::BleRawConn> raw,
                                          std::string line) override {
    (void)conn_id;
    auto s = s_.lock();
    if (!s) co_return Status{};
    auto service = s->enroll().shared_from_this();
    s.reset();
    auto served = service->serve_ble_line(std::move(raw), std::move(line));
    co_return co_await std::move(served);
  }
  bool enrollment_link_up(const std::string& peer_handle, const std::string& conn_id) override {
    auto s = s_.lock();
    return s && s->enroll().ble_link_up(peer_handle, conn_id);
  }
  void enrollment_dial_ended(const std::string& peer_handle) override {
    if (auto s = s_.lock()) s->enroll().ble_dial_ended(peer_handle);
  }
  bool enrollment_on_conn(const std::string& conn_id) override {
    auto s = s_.lock();
    return s && s->enroll().enrollment_on_conn(conn_id);
  }
  void pairing_link_up(const std::string& pairing_id, const std::string& conn_id) override {
    auto s = s_.lock();
    if (!s || s->quick_share_service().rendezvous()->scan_link_up(pairing_id, conn_id)) return;
    core_session::pairing_link_up(s, pairing_id, conn_id);
  }
  asio::awaitable<std::optional<std::string>> quick_code_line(std::string conn_id,
                                                              std::shared_ptr<wires::ble::BleRawConn> raw,
                                                              std::string line) override {
    auto s = s_.lock();
    if (!s) co_return std::nullopt;
    auto rendezvous = s->quick_share_service().rendezvous();
    s.reset();  // the answer waits for the seeker's next line
    auto answered = rendezvous->answer_code_request(std::move(conn_id), std::move(raw), std::move(line));
    co_return co_await std::move(answered);
  }
  asio::awaitable<Status> cert_hello(std::string conn_id, std::shared_ptr<wires::ble::BleRawConn> raw,
                                     std::string line) override {
    auto s = s_.lock();
    if (!s) co_return Status{};
    auto answered = core_session::answer_cert_hello(std::move(s), std::move(conn_id), std::move(raw), std::move(line));
    co_return co_await std::move(answered);
  }
  std::shared_ptr<wires::ble::FriendDialGate> friend_dial_gate() override {
    return core_session::make_friend_dial_gate(s_);
  }
  asio::awaitable<Status> friend_dial(std::string conn_id, std::shared_ptr<wires::ble::BleRawConn> raw,
                                      wires::ble::FriendDialGo go) override {
    auto s = s_.lock();
    if (!s) co_return Status{};
    auto answered = core_session::answer_friend_dial(std::move(s), std::move(conn_id), std::move(raw), std::move(go));
    co_return co_await std::move(answered);
  }
  void dialed_link_up(const std::string& conn_id, const std::string& peer_id) override {
    if (auto s = s_.lock()) core_session::start_cert_auth_for_dialed_peer(s, conn_id, peer_id);
  }
  bool claim_pending_code(const std::string& address, const std::string& conn_id) override {
    auto s = s_.lock();
    return s && s->quick_share_service().rendezvous()->claim_pending_code(address, conn_id);
  }
  void dial_failed(const std::string& address) override {
    if (auto s = s_.lock()) s->quick_share_service().rendezvous()->dial_failed(address);
  }
  void advertiser_changed(bool up) override {
    if (auto s = s_.lock()) s->quick_share_service().rendezvous()->advertiser_changed(up);
  }
  bool may_redial(const std::string& peer_id) override {
    auto s = s_.lock();
    return s && s->ble_peer_trust(peer_id);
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
    // The friend's device list names devices: this device's id, not its account's.
    auto own = s->keystore().device_id_hex();
    if (!own) return false;
    std::optional<ContactRecord> contact;
    {
      auto store = s->contact_store.lock();
      contact = contact_store::get_raw(*store, *friend_account);
    }
    return contact && contact->level == ContactLevel::Friend &&
           std::find(contact->device_acl.begin(), contact->device_acl.end(), *own) != contact->device_acl.end();
  }
  std::optional<std::int64_t> background_since_ms() override {
    auto s = s_.lock();
    auto edge = app_lifecycle::current_edge();
    if (!s || !edge || edge->state != sm::AppLifecycleSpec::State::Background) return std::nullopt;
    // The edge is stamped on the table's clock; the wire reads the session's.
    const std::int64_t held = sm::app_lifecycle_table().clock().monotonic_ms() - edge->since_ms;
    return s->clock().monotonic_ms() - held;
  }
  void reconnect_state(const std::string& peer_id, std::optional<std::string_view> failure) override {
    auto s = s_.lock();
    if (!s) return;
    if (failure) s->unified_hub->refresh_device_row(peer_id, UnifiedLinkState::Failed, std::string(*failure));
    else s->unified_hub->refresh_device_row(peer_id, UnifiedLinkState::Connecting, std::nullopt);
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
    if (announced && peers_->classify(*announced) == peers::PeerClass::Friend) return announced;
    return std::nullopt;
  }
  bool own_outbound_send(const std::string& session_id) override {
    auto s = s_.lock();
    return s && s->is_active_outbound_send(session_id);
  }

 private:
  std::weak_ptr<CoreSession> s_;
  const std::shared_ptr<peers::PeersService> peers_;
};

}  // namespace

std::shared_ptr<wires::ble::BleControlService> make_ble_control(const std::shared_ptr<CoreSession>& session) {
  return wires::ble::BleControlService::create(std::make_shared<SessionBleHost>(session, session->peers_handle()),
                                               session->runtime_, session->clock_handle());
}

}  // namespace pn

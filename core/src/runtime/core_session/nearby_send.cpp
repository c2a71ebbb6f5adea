// The core session's side of the nearby send service: its context, and the
// hosts over which the anchor ladder, the LAN rung, the nearby send driver
// and the sender session reach the session's other services.
#include <algorithm>
#include <thread>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/primitives.hpp"
#include "obs/log/log.hpp"
#include "identity/manager.hpp"
#include "obs/snapshot/snapshot.hpp"
#include "runtime/core_session/ble_send_rung.hpp"
#include "runtime/core_session/core_session.hpp"
#include "runtime/core_session/kex_identity.hpp"
#include "runtime/core_session/seed_epoch_glue.hpp"
#include "domain/nearby_error.hpp"
#include "runtime/core_session/nearby_routing.hpp"
#include "runtime/core_session/pair_state_engine.hpp"
#include "runtime/core_session/nearby_send_context.hpp"
#include "services/control/lan_watch.hpp"
#include "services/quick_share/quick_share.hpp"
#include "runtime/core_session/path_guidance.hpp"
#include "services/sessions/guidance/state.hpp"
#include "services/sessions/outbound/lan_rung.hpp"
#include "services/sessions/outbound/ladder.hpp"
#include "services/sessions/outbound/prompt_wait.hpp"
#include "services/sessions/outbound/same_account_send.hpp"
#include "services/sessions/paths/lan_dialer.hpp"
#include "services/sessions/sender/registry_guidance.hpp"
#include "services/sessions/sender/start.hpp"
#include "session/nearby_send/nearby_send_service.hpp"
#include "session/peers/peers_service.hpp"
#include "transports/lan/localsend/endpoint.hpp"
#include "wires/ble/service.hpp"
#include "wires/lan_discovery/socket.hpp"

namespace pn {

namespace {

constexpr std::string_view kTarget = "pn::svc::nearby";
constexpr std::uint16_t kControlPort = 53318;

using nearby_send::HeldSend;
using nearby_send::NearbySendService;
using outbound::AnchorClass;
using Peers = std::shared_ptr<peers::PeersService>;

// The session's row in the peer_transfer table while it runs.
class TablePhaseRow final : public sessions::PhaseRow {
 public:
  explicit TablePhaseRow(std::shared_ptr<sm::PeerTransferTable> table) : table_(std::move(table)) {}
  void set(const std::string& peer, const std::string& sid) override {
    auto rows = rows_.lock();
    if (rows->count({peer, sid})) {
      rows->at({peer, sid}).set();
      return;
    }
    auto row = sm::arm(table_, peer, sm::TransferRole::Sender, sid, sm::PeerTransferTable::State::Active);
    row.set();
    rows->emplace(std::make_pair(peer, sid), std::move(row));
  }
  void end(const std::string& peer, const std::string& sid) override { rows_.lock()->erase({peer, sid}); }
  void clear(const std::string& peer, const std::string& sid) override { rows_.lock()->erase({peer, sid}); }

 private:
  std::shared_ptr<sm::PeerTransferTable> table_;
  Mutex<std::map<std::pair<std::string, std::string>, sm::PeerTransferSession>> rows_{"send phase rows lock"};
};

class LanClients final : public sessions::DataClients {
 public:
  LanClients(boost::asio::any_io_executor ex, std::shared_ptr<Clock> clock) : ex_(std::move(ex)), clock_(std::move(clock)) {}
  std::shared_ptr<DataEndpoint> lan_client(std::string fp, std::string url) override {
    return std::make_shared<transports::lan::LanDataEndpoint>(ex_, clock_, std::move(fp), std::move(url));
  }

 private:
  boost::asio::any_io_executor ex_;
  std::shared_ptr<Clock> clock_;
};

// The transfer history and the send's bookkeeping.
class SessionBooks final : public sessions::SendBookkeeping {
 public:
  explicit SessionBooks(std::shared_ptr<CoreSession> s) : s_(std::move(s)) {}
  void record_history(sessions::SendHistoryRecord r) override {
    TransferHistoryRecord rec;
    rec.id = r.session_id;
    rec.peer_device_id = r.peer_device_id.value_or("");
    rec.peer_account_id = r.peer_account_id;
    rec.peer_display_name = r.peer_display_name;
    rec.direction = TransferDirection::Send;
    // Whatever earlier attempts of the session delivered, then this one's files.
    for (const auto& [name, size] : r.delivered) {
      rec.files.push_back(TransferHistoryFile{name, size, size, std::nullopt});
      rec.total_bytes += size;
    }
    for (std::size_t i = 0; i < r.files.size(); ++i) {
      const auto& [name, size] = r.files[i];
      std::uint64_t done = 0;
      if (r.result || i < r.file_index) done = size;
      if (!r.result && i == r.file_index) done = std::min(size, r.file_offset);
      rec.files.push_back(TransferHistoryFile{name, size, done, std::nullopt});
      rec.total_bytes += size;
    }
    if (r.result) {
      rec.status = {TransferStatus::Kind::Completed};
    } else if (r.outcome == sessions::SendOutcome::EndedByPeer) {
      rec.status = {TransferStatus::Kind::Cancelled, EndedBy::Peer};
    } else if (r.outcome == sessions::SendOutcome::EndedHere) {
      rec.status = {TransferStatus::Kind::Cancelled, EndedBy::Local};
    } else {
      rec.status = {TransferStatus::Kind::Failed};
      rec.failure_reason = r.result.error().display();
      rec.failure_code = r.result.error().code();
    }
    rec.started_at = r.started_at_s;
    const std::int64_t now_ms = s_->clock().unix_now_ms();
    rec.ended_at = now_ms < 0 ? 0 : now_ms / 1000;
    if (r.lane_mark != sessions::kNoLane) rec.path_class = r.lane_mark == 1 ? PathClass::ServerP2p : PathClass::LanDirect;
    if (rec.status.kind == TransferStatus::Kind::Completed) rec.message_text = r.message_text;
    bool changed = false;
    auto written = s_->transfer_history->change_and_write(
        s_->storage(), s_->data_dir() / std::string(kTransferHistoryFile),
        [&](std::vector<TransferHistoryRecord>& records) {
          transfer_history::upsert(records, std::move(rec));
          return true;
        },
        changed);
    if (!written)
      log::warn(kTarget, {{"error", written.error().display()}}, "persist send history failed");
    else
      s_->notify_offer_listener_history_changed();
  }
  void quick_share_result(const std::string& peer, bool succeeded, std::size_t files) override {
    if (succeeded) s_->quick_share()->on_transfer_completed(peer, static_cast<std::uint32_t>(files));
  }
  void keep_wifi_group(const std::optional<std::string>&, std::shared_ptr<sessions::BridgeHold> group) override {
    if (group) group->release();
  }

 private:
  std::shared_ptr<CoreSession> s_;
};

class SessionStanding final : public sessions::PeerStanding {
 public:
  explicit SessionStanding(Peers peers) : peers_(std::move(peers)) {}
  bool in_roster(const std::string& peer) override { return peers_->in_roster(peer); }
  bool own_account_device(const std::string& peer) override { return peers_->check_own_device(peer).has_value(); }
  bool paired(const std::string& peer) override { return peers_->pairing(peer).has_value(); }

 private:
  const Peers peers_;
};

// A blocked send's heal once its control wire is gone: the peer's LAN anchor.
std::shared_ptr<sessions::AnchorRedial> lan_anchor_redial(std::weak_ptr<CoreSession> s,
                                                         std::shared_ptr<peers::Addresses> addresses);

// The wire side of one send as the session gives it.
class SessionSendWire final : public outbound::NearbySendWire {
 public:
  SessionSendWire(std::shared_ptr<CoreSession> s, Peers peers) : s_(std::move(s)), peers_(std::move(peers)) {}

  Result<outbound::LocalNearbyIdentity> nearby_identity() override {
    auto id = s_->keystore().nearby_identity();
    if (!id) return fail(id.error());
    outbound::LocalNearbyIdentity me;
    me.device_seed = id->device_seed;
    me.device_pub = id->device_pub;
    me.tls_fp_hex = encoding::to_hex(crypto::sha256(id->tls_cert_der));
    return me;
  }
  Result<outbound::SessionId> random_session_id() override {
    outbound::SessionId sid{};
    if (auto ok = crypto::os_random().fill(sid); !ok) return fail(PnError::internal(ok.error()));
    return sid;
  }
  void begin_negotiation(const std::string& key, std::optional<std::string> label,
                         std::shared_ptr<TransferEventListener> listener) override {
    guidance::StepSink sink = [listener](const std::string& sid, const GuidedStep& step) {
      if (listener) listener->on_guided_step(sid, step);
    };
    s_->guidance->registry()->begin_negotiation(key, std::move(label), std::move(sink));
  }
  void end_negotiation(const std::string& key) override {
    s_->guidance->registry()->end_negotiation(s_->clock(), key, true);
  }
  void record_control_lane(const std::string& key, AnchorClass cls) override {
    s_->guidance->registry()->set_control_lanes(key, {static_cast<std::uint8_t>(cls)});
  }
  std::vector<control::Candidate> own_candidates() override {
    std::vector<control::Candidate> out;
    if (auto ip = s_->local_addr_source()->lan_ipv4())
      out.push_back({"lan-host", boost::asio::ip::tcp::endpoint(*ip, kControlPort).address().to_string() + ":" +
                                     std::to_string(kControlPort)});
    return out;
  }
  bool ble_handle_known(const std::string& peer) override { return s_->pairing->ble_handle_for_peer(peer).has_value(); }
  void accept_ble_salt_advert(const std::string& peer) override { core_session::accept_ble_salt_advert(*s_, peer); }
  ControlTransportHandle seal_for_peer(const std::string& peer, const outbound::PairingKeys& keys,
                                       ControlTransportHandle inner) override {
    auto own = s_->keystore().nearby_identity();
    crypto::PublicKey32 own_pub{};
    if (own) own_pub = own->device_pub;
    return s_->control->sealed_transport_for_peer(peer, std::move(inner), keys.pairing_key.span(),
                                                  keys.peer_device_pub, own_pub);
  }
  Result<paths::SendPathOutcome> run_send_path(paths::SendPathInput input) override {
    input.prober = s_->candidate_prober();
    input.force = paths::ForceSwitches::from_environment();
    input.clock = s_->clock_handle();
    input.guidance = s_->guidance->registry();
    return s_->runtime().block_on(paths::drive_send_path(std::move(input)));
  }
  bool is_unpair_guarded(const std::string& peer) override { return peers_->unpair_guarded(peer); }
  PnError unpaired_peer_error(const std::string& peer) override { return peers_->unpaired_peer_error(peer); }
  void accept_salt_advert(const std::string& peer, const control::SealSaltAdv& advert) override {
    if (auto ok = s_->control->accept_salt_advert(peer, advert); !ok)
      log::debug(kTarget, {{"error", ok.error().display()}}, "nearby send: the peer's seal-salt advert was refused");
  }
  void record_peer_mirror(const std::string& peer, const std::string&, const std::shared_ptr<control::MirrorEngine>& mirror,
                          std::shared_ptr<TransferEventListener>) override {
    s_->peer_mirrors->register_engine(peer, mirror);
  }
  void start_send_bridge(const std::shared_ptr<control::MirrorEngine>& mirror, outbound::SendBridge bridge) override {
    control::lan_watch::WatchSpec spec;
    spec.candidates = std::move(bridge.candidates);
    spec.peer_id = bridge.peer_device_id;
    spec.session_id = bridge.session_id;
    spec.session_key = bridge.transfer_key;
    if (bridge.rungs) {
      spec.data_supervisor = bridge.supervisor;
      spec.on_confirmed_addr =
          sessions::DataSupervisor::add_endpoint_rung(bridge.supervisor, bridge.rungs, bridge.peer_tls_fp);
    }
    control::lan_watch::start_lan_watcher(*s_, mirror, std::move(spec));
  }
  outbound::UnknownPeerVerdict unknown_peer(const std::string& peer, const std::optional<std::string>& ble_id) override {
    // Every LAN send dials a control connection of its own; each is a
    // connection the peer's answer is counted on.
    std::array<std::uint8_t, 8> tag{};
    if (auto ok = crypto::os_random().fill(tag); !ok) return {false, PnError::internal(ok.error())};
    const std::string conn = ble_id.value_or("lan-" + encoding::to_hex(tag));
    auto taken = pair_state::receive_unknown_peer_nack(*s_, peer, conn, true);
    if (!taken) return {false, taken.error()};
    return {true, PnError::transport("peer replied unknown-peer")};
  }
  Status send_hello(ControlTransportHandle wire, control::SessionHello hello) override {
    return s_->runtime().block_on(outbound::send_nearby_hello(std::move(wire), std::move(hello), s_->clock()));
  }
  Result<std::string> await_ack(ControlTransportHandle wire, outbound::PairingKeys keys, outbound::SessionId sid) override {
    return s_->runtime().block_on(outbound::await_nearby_ack(std::move(wire), std::move(keys), sid, s_->clock()));
  }
  outbound::NearbySessionParts session_parts() override {
    outbound::NearbySessionParts p;
    p.rungs = std::make_shared<sessions::LanRungFactory>(s_->runtime().executor(), s_->clock_handle());
    p.data_clients = std::make_shared<LanClients>(s_->runtime().executor(), s_->clock_handle());
    p.phase = std::make_shared<TablePhaseRow>(s_->peer_transfers);
    p.clock = s_->clock_handle();
    p.runtime = s_->runtime_;
    // The session's negotiation is the registry's, where the page's path
    // commands reach it.
    p.guidance = std::make_shared<sessions::RegistryGuidance>(s_->clock_handle(), s_->guidance->registry());
    p.redial = lan_anchor_redial(s_, peers_);
    return p;
  }

 private:
  std::shared_ptr<CoreSession> s_;
  const Peers peers_;
};

// The same-account send's view of the session.
class SessionSameAccountSendHost final : public outbound::same_account::SameAccountSendHost {
 public:
  SessionSameAccountSendHost(std::shared_ptr<CoreSession> s, Peers peers, NearbySendService& service)
      : s_(s), peers_(peers), service_(service), send_(std::move(s), std::move(peers)) {}

  void begin_negotiation(const std::string& key, std::shared_ptr<TransferEventListener> listener) override {
    send_.begin_negotiation(key, std::nullopt, std::move(listener));
  }
  void end_negotiation(const std::string& key) override { send_.end_negotiation(key); }
  Result<outbound::KexIdentity> local_identity() override { return core_session::cert_kex_identity(*s_); }
  std::optional<outbound::same_account::CertLinkMaterial> ble_cert_link_keys(const std::string& peer) override {
    if (!s_->pairing->ble_handle_for_peer(peer)) return std::nullopt;
    std::optional<control::CertLinkKeys> keys;
    for (const auto& lane : s_->control->lanes_of(peer, control::SealLaneSource::Validity::ValidNow))
      if (!keys) keys = control::take_peer_state_value(lane);
    if (!keys) return std::nullopt;
    // The BLE link records the peer's TLS fingerprint as its first text.
    outbound::same_account::CertLinkMaterial m;
    m.shared_secret = keys->seal_key;
    m.peer_device_pub = keys->peer_ordering;
    m.peer_tls_cert_fp = keys->texts[0];
    return m;
  }
  std::optional<outbound::same_account::CertLinkMaterial> ble_link_cert_keys(const std::string&) override {
    // The BLE link layer that would keep a second copy is not built.
    return std::nullopt;
  }
  Result<outbound::CertKexOutcome> initiate_kex(ControlTransportHandle anchor, const outbound::KexIdentity& identity,
                                                std::array<std::uint8_t, 16> session_id, outbound::KexLane lane) override {
    return s_->runtime().block_on(outbound::initiate(std::move(anchor), identity, session_id, std::move(lane), s_->clock()));
  }
  void record_proven_device_account(const std::string& device_id, const std::string& account_id) override {
    s_->proven_device_accounts.lock()->insert(device_id, account_id);
  }
  void answered_on_lan(const std::string& device_id, const ControlTransportHandle& anchor) override {
    if (auto at = anchor->peer_addr())
      peers_->remember_lan_address(device_id, at->address(), s_->clock().unix_now_ms());
  }
  bool ble_handle_known(const std::string& peer) override { return send_.ble_handle_known(peer); }
  std::vector<control::Candidate> own_candidates() override { return send_.own_candidates(); }
  std::optional<control::Candidate> prepare_webrtc() override {
    // No WebRTC transport is built into this program.
    return std::nullopt;
  }
  Result<paths::SendPathOutcome> drive_send_path(paths::SendPathInput input) override {
    return send_.run_send_path(std::move(input));
  }
  void record_peer_mirror(const std::string& peer, const std::string& key, const std::shared_ptr<control::MirrorEngine>& mirror,
                          std::shared_ptr<TransferEventListener> listener) override {
    send_.record_peer_mirror(peer, key, mirror, std::move(listener));
  }
  void start_send_bridge(const std::shared_ptr<control::MirrorEngine>& mirror, outbound::SendBridge bridge) override {
    send_.start_send_bridge(mirror, std::move(bridge));
  }
  Status offer_and_await_accept(ControlTransportHandle sealed, control::SessionHello offer) override {
    return s_->runtime().block_on(outbound::offer_and_await_accept(std::move(sealed), std::move(offer), s_->clock()));
  }
  outbound::NearbySessionParts session_parts() override {
    // Only a paired peer's send is retried: an own device's waits out its limit.
    auto p = service_.session_parts(send_);
    p.redial.reset();
    return p;
  }

 private:
  std::shared_ptr<CoreSession> s_;
  const Peers peers_;
  NearbySendService& service_;
  SessionSendWire send_;
};

// The LAN rung's view of the session; with `at`, the rung dials that address.
class SessionLanRungHost final : public outbound::LanRungHost {
 public:
  SessionLanRungHost(std::shared_ptr<CoreSession> s, std::shared_ptr<peers::Addresses> addresses,
                     std::optional<boost::asio::ip::tcp::endpoint> at = std::nullopt)
      : s_(std::move(s)), addresses_(std::move(addresses)), at_(std::move(at)) {}
  std::optional<boost::asio::ip::tcp::endpoint> peer_control_addr(const std::string& peer) override {
    if (at_) return at_;
    return addresses_->control_addr(peer);
  }
  bool lan_reachable() override { return s_->local_addr_source()->lan_ipv4().has_value(); }
  ControlMessage seal_salt_advert_for_peer(const std::string& peer) override {
    return ControlMessage(s_->seal_salt_advert(peer));
  }
  boost::asio::awaitable<Result<ControlTransportHandle>> dial_control(boost::asio::ip::tcp::endpoint addr) override {
    paths::ControlNetDialer dialer(s_->clock_handle());
    co_return co_await dialer.dial(addr);
  }

 private:
  std::shared_ptr<CoreSession> s_;
  const std::shared_ptr<peers::Addresses> addresses_;
  std::optional<boost::asio::ip::tcp::endpoint> at_;
};

class LanAnchorRedial final : public sessions::AnchorRedial {
 public:
  LanAnchorRedial(std::weak_ptr<CoreSession> s, std::shared_ptr<peers::Addresses> addresses)
      : s_(std::move(s)), addresses_(std::move(addresses)) {}
  boost::asio::awaitable<bool> anchor_opens(const std::string& peer) override {
    auto s = s_.lock();
    if (!s) co_return false;
    SessionLanRungHost lan(s, addresses_);
    auto opening = outbound::open_lan_rung(lan, peer, s->clock());
    const outbound::RungOutcome opened = co_await std::move(opening);
    if (const auto* no = std::get_if<outbound::NotOpened>(&opened))
      log::debug(kTarget, {{"device", peer.substr(0, 16)}, {"error", no->error.display()}},
                 "a blocked send's control anchor does not open yet");
    co_return std::holds_alternative<outbound::Opened>(opened);
  }

 private:
  std::weak_ptr<CoreSession> s_;
  const std::shared_ptr<peers::Addresses> addresses_;
};

std::shared_ptr<sessions::AnchorRedial> lan_anchor_redial(std::weak_ptr<CoreSession> s,
                                                         std::shared_ptr<peers::Addresses> addresses) {
  return std::make_shared<LanAnchorRedial>(std::move(s), std::move(addresses));
}

// The anchor ladder's view of the session, for one paired peer.
class SessionLadderHost final : public outbound::LadderHost {
 public:
  // Without a pairing record the peer is a device of this account.
  SessionLadderHost(std::shared_ptr<CoreSession> s, Peers peers, NearbySendService& service,
                    std::optional<outbound::NearbyPairing> pairing)
      : s_(std::move(s)), peers_(std::move(peers)), service_(service), pairing_(std::move(pairing)) {}
  Clock& clock() override { return s_->clock(); }
  outbound::RungOutcome open_rung(const std::string& peer, outbound::Rung rung) override {
    if (rung == outbound::Rung::Lan) return open_lan(peer);
    if (rung == outbound::Rung::Ble)
      return core_session::open_ble_rung(*s_, peer, pairing_.has_value() || core_session::ble_vouches(*s_, peer));
    if (rung == outbound::Rung::Server || rung == outbound::Rung::FriendServer) {
      auto anchor = rung == outbound::Rung::Server ? s_->open_same_account_server_anchor(peer)
                                                   : s_->open_server_anchor(peer);
      if (!anchor) return outbound::NotOpened{std::move(anchor.error())};
      if (!*anchor) return outbound::Skipped{};
      return outbound::Opened{outbound::ControlAnchor{AnchorClass::ServerSignal, std::move(**anchor), std::nullopt}};
    }
    return outbound::Skipped{};
  }
  outbound::SkipFacts skip_facts(const std::string& peer) override {
    outbound::SkipFacts f;
    f.has_record = pairing_.has_value() || core_session::ble_vouches(*s_, peer);
    f.own_device = is_own_device(peer);
    f.ble_handle = s_->pairing->ble_handle_for_peer(peer).has_value();
    SessionLanRungHost lan(s_, peers_);
    if (auto a = lan.peer_control_addr(peer)) f.control_addr = a->address().to_string() + ":" + std::to_string(a->port());
    f.signal_url = has_signal_url();
    return f;
  }
  bool is_own_device(const std::string& peer) override { return peers_->check_own_device(peer).has_value(); }
  bool has_signal_url() override { return s_->link_cells.signal_url.lock()->has_value(); }
  outbound::RelayHintBook& relay_hints() override { return service_.relay_hints(); }
  void drop_stranded_ble_wire(const std::string& peer) override {
    if (s_->ble_control) s_->ble_control->drop_stranded_wire(peer);
  }
  std::shared_ptr<void> arm_row(const std::string& peer, std::string& row_text) override {
    auto row = std::make_shared<sm::PeerTransferSession>(
        sm::arm(s_->peer_transfers, peer, sm::TransferRole::Sender, std::nullopt, sm::PeerTransferTable::State::Negotiating));
    row_text = row->session_id();
    return row;
  }
  // The run's row answers a re-dial for its first stranded exchange only.
  bool stranded_exchange_redials(const std::string& peer, const std::string& row_text) override {
    const auto effects = s_->peer_transfers->apply_event(peer, sm::PeerTransferEvent::link_dropped(row_text));
    return sm::has_outcome(effects, sm::PeerTransferOutcomeCode::RedialOnce);
  }
  // An unknown-peer line that arrived while this flow ran was deferred; now
  // that it ended, it is decided again and honoured unless another runs.
  void honour_deferred_unknown_peer(const std::string& peer) override {
    const auto due = s_->peer_transfers->apply_event(peer, sm::PeerTransferEvent::cleared(0));
    if (!sm::has_outcome(due, sm::PeerTransferOutcomeCode::ApplyNow)) return;
    log::info("pn::svc::unpair", {{"peer", obs::snapshot::first_chars(peer, 16)}},
              "the flow that deferred this peer's unknown-peer line has ended — honouring it");
    (void)pair_state::on_unknown_peer_nack(*s_, peer, false);
  }
  void forget_peer_addrs(const std::string& peer) override { s_->pairing->evict_peer_addrs(peer); }
  void mark_ble_exchange_stranded(const std::string& peer) override {
    if (s_->ble_control) s_->ble_control->mark_exchange_stranded(peer);
  }
  int network_cost() override { return s_->local_addr_source()->lan_ipv4() ? 1 : 3; }
  Result<outbound::SessionId> random_session_id() override { return SessionSendWire(s_, peers_).random_session_id(); }
  std::uint64_t prompt_wait_total_ns() override { return outbound::prompt_wait_total_ns(); }
  // A device that fails its check at a LAN address (the pin, the session
  // hello, the key exchange) before its offer started is not the peer: an
  // announce's address is dropped, and the send goes on to the next address.
  Result<outbound::StartedSendPtr> send_over_anchor(outbound::AnchorSend send) override {
    for (;;) {
      const auto at = std::exchange(dialled_, std::nullopt);
      outbound::AnchorSend again{send.peer, {}, send.files, send.listener, send.lane, send.session_id, send.offer_started};
      const bool lan = send.anchor.cls == AnchorClass::Lan;
      auto sent = send_once(std::move(send));
      if (sent || !lan || !at || (again.offer_started && again.offer_started->load())) return sent;
      log::warn(kTarget,
                {{"device", again.peer.substr(0, 16)},
                 {"addr", at->addr.address().to_string()},
                 {"candidate", at->candidate ? "true" : "false"},
                 {"error", sent.error().display()}},
                "the device at this LAN address failed its check — dialling the next address");
      if (at->candidate) sightings::drop_lan_candidate(*s_, again.peer, at->addr);
      auto next = open_lan(again.peer);
      auto* opened = std::get_if<outbound::Opened>(&next);
      if (!opened) return sent;
      again.anchor = std::move(opened->anchor);
      send = std::move(again);
    }
  }

  bool ble_cert_link_keys(const std::string& peer) override {
    SessionSameAccountSendHost host(s_, peers_, service_);
    return outbound::same_account::ble_cert_link_keys(host, peer).has_value();
  }

 private:
  // The next LAN address this send has not dialled yet; an address that
  // does not answer gives way to the next one.
  outbound::RungOutcome open_lan(const std::string& peer) {
    std::optional<outbound::RungOutcome> last;
    for (const auto& at : peers_->control_dial_order(peer)) {
      if (std::find(dialled_before_.begin(), dialled_before_.end(), at.addr) != dialled_before_.end()) continue;
      dialled_before_.push_back(at.addr);
      SessionLanRungHost lan(s_, peers_, at.addr);
      auto o = s_->runtime().block_on(outbound::open_lan_rung(lan, peer, s_->clock()));
      if (std::holds_alternative<outbound::Opened>(o)) {
        dialled_ = at;
        return o;
      }
      last = std::move(o);
    }
    if (last) return std::move(*last);
    log::debug(kTarget, {{"device", peer}}, "LAN anchor rung skipped: no cached control address for this peer");
    return outbound::Skipped{};
  }

  Result<outbound::StartedSendPtr> send_once(outbound::AnchorSend send) {
    if (!pairing_) return send_to_own_device(std::move(send));
    return service_.send_paired(std::move(send), *pairing_);
  }

  Result<outbound::StartedSendPtr> send_to_own_device(outbound::AnchorSend send) {
    SessionSameAccountSendHost host(s_, peers_, service_);
    outbound::same_account::AnchorSendRequest req;
    req.peer = send.peer;
    req.anchor = send.anchor.transport;
    req.anchor_class = send.anchor.cls;
    req.files = std::move(send.files);
    req.listener = std::move(send.listener);
    req.lane = std::move(send.lane);
    req.session_id = send.session_id;
    req.offer_started = std::move(send.offer_started);
    const AnchorClass cls = req.anchor_class;
    auto handle = outbound::same_account::send_over_anchor(host, std::move(req));
    if (outbound::peer_went_offline(cls, handle ? nullptr : &handle.error()))
      s_->set_server_presence(send.peer, false, std::nullopt);
    if (!handle) return fail(handle.error());
    return std::make_shared<HeldSend>(std::shared_ptr<sessions::SendSessionHandle>(std::move(*handle)));
  }

  std::shared_ptr<CoreSession> s_;
  const Peers peers_;
  NearbySendService& service_;
  std::optional<outbound::NearbyPairing> pairing_;
  std::vector<boost::asio::ip::tcp::endpoint> dialled_before_;
  std::optional<peers::DialAddr> dialled_;
};

// The service's view of the session. The lookups hold the session only for
// the call; a send's hosts hold it while the send uses them.
class SessionNearbySendContext final : public nearby_send::NearbySendContext {
 public:
  SessionNearbySendContext(std::weak_ptr<CoreSession> s, std::shared_ptr<Clock> clock,
                           std::shared_ptr<SafeRuntime> runtime, Peers peers)
      : s_(std::move(s)), clock_(std::move(clock)), runtime_(std::move(runtime)), peers_(std::move(peers)) {}

  Clock& clock() override { return *clock_; }
  SafeRuntime& runtime() override { return *runtime_; }
  std::optional<std::string> ended_quick_share(const std::string& device_id) override {
    auto s = s_.lock();
    if (!s) return std::nullopt;
    auto m = s->pairing->ended_quick_peers.lock();
    if (auto it = m->map.find(device_id); it != m->map.end()) return it->second;
    return std::nullopt;
  }
  std::shared_ptr<outbound::NearbySendWire> wire() override {
    auto s = s_.lock();
    if (!s) return nullptr;
    return std::make_shared<SessionSendWire>(std::move(s), peers_);
  }
  std::unique_ptr<outbound::LadderHost> ladder_host(NearbySendService& service,
                                                    std::optional<outbound::NearbyPairing> pairing) override {
    auto s = s_.lock();
    if (!s) return nullptr;
    return std::make_unique<SessionLadderHost>(std::move(s), peers_, service, std::move(pairing));
  }
  Result<outbound::ControlAnchor> dial_lan_anchor(const std::string& peer) override {
    auto s = s_.lock();
    if (!s) return fail(PnError::cancelled());
    SessionLanRungHost lan(s, peers_);
    outbound::LanDialHost dial;
    dial.open_rung = [&](outbound::Rung rung) -> outbound::RungOutcome {
      if (rung != outbound::Rung::Lan) return outbound::Skipped{};
      return s->runtime().block_on(outbound::open_lan_rung(lan, peer, s->clock()));
    };
    dial.ble_handle_known = [&] { return s->pairing->ble_handle_for_peer(peer).has_value(); };
    dial.pairing_addr_known = [&] { return s->pairing->peer_addr(peer).has_value(); };
    return outbound::dial_lan_anchor(peer, {outbound::Rung::Lan}, dial);
  }
  void peer_offline(const std::string& peer) override {
    if (auto s = s_.lock()) s->set_server_presence(peer, false, std::nullopt);
  }
  std::shared_ptr<sessions::SendBookkeeping> books() override {
    auto s = s_.lock();
    if (!s) return nullptr;
    return std::make_shared<SessionBooks>(std::move(s));
  }
  std::shared_ptr<sessions::PeerStanding> standing() override {
    auto s = s_.lock();
    if (!s) return nullptr;
    return std::make_shared<SessionStanding>(peers_);
  }

 private:
  const std::weak_ptr<CoreSession> s_;
  const std::shared_ptr<Clock> clock_;
  const std::shared_ptr<SafeRuntime> runtime_;
  const Peers peers_;
};
}  // namespace

Result<ControlTransportHandle> core_session::dial_sibling_anchor(const std::shared_ptr<CoreSession>& s,
                                                                const std::string& peer) {
  SessionLanRungHost lan(s, s->peers_handle());
  outbound::LanDialHost dial;
  dial.open_rung = [&](outbound::Rung rung) -> outbound::RungOutcome {
    if (rung != outbound::Rung::Lan) return outbound::Skipped{};
    return s->runtime().block_on(outbound::open_lan_rung(lan, peer, s->clock()));
  };
  dial.ble_handle_known = [&] { return s->pairing->ble_handle_for_peer(peer).has_value(); };
  dial.pairing_addr_known = [&] { return s->pairing->peer_addr(peer).has_value(); };
  auto anchor = outbound::dial_lan_anchor(peer, {outbound::Rung::Lan}, dial);
  if (!anchor) return fail(anchor.error());
  if (!anchor->transport)
    return fail(PnError::from_nearby(NearbyError::of(NearbyError::Kind::NoCertKexResponder)));
  return anchor->transport;
}

std::shared_ptr<nearby_send::NearbySendContext> core_session::make_nearby_send_context(
    std::weak_ptr<CoreSession> session, std::shared_ptr<peers::PeersService> peers) {
  auto s = session.lock();
  return std::make_shared<SessionNearbySendContext>(std::move(session), s->clock_handle(), s->runtime_,
                                                    std::move(peers));
}

std::shared_ptr<sessions::SendSessionRegistry> CoreSession::send_sessions() const {
  return nearby_send_->send_sessions();
}

bool CoreSession::is_active_outbound_send(const std::string& session_id) {
  return nearby_send_->is_active_outbound_send(session_id);
}

std::optional<bool> CoreSession::local_path_block(const std::string& device_id) {
  return nearby_send_->relay_hints().hint(device_id);
}

Result<std::shared_ptr<sessions::SendSessionHandle>> CoreSession::open_nearby_send_session(
    const std::string& device_id, std::vector<control::NearbyFileDesc> files,
    std::shared_ptr<TransferEventListener> listener, std::optional<std::vector<outbound::Rung>> rungs) {
  return nearby_send_->open_send_session(device_id, std::move(files), std::move(listener), std::move(rungs));
}

Status CoreSession::run_send_session(const sessions::SendSessionHandle& handle,
                                     std::vector<sessions::OutgoingFile> files) {
  return nearby_send_->run_send_session(handle, std::move(files));
}

void CoreSession::set_resumed_send_watch(std::shared_ptr<sessions::ResumedSendWatch> watch) {
  nearby_send_->set_resumed_send_watch(std::move(watch));
}

bool CoreSession::cancel_parked_send(const std::string& session_id) { return nearby_send_->cancel_parked_send(session_id); }

bool CoreSession::resume_parked_send(const std::string& peer_device_id) {
  return nearby_send_->resume_parked_send(peer_device_id);
}

}  // namespace pn

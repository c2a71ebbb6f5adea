/*
 * Gives the nearby send its access to the session's services: identity and random ids, the
 * guidance negotiation, the sealed transport, the send path, the hello with its ack, and the parts
 * the sender session runs on. Nearly all methods are thin calls through `side_`, so what they
 * change lives in the shared services and not in the wire. Failures come back as a Result, an
 * empty optional or a debug log line, depending on whether the send can go on without the answer.
 * Two local adapters give the sender session its phase rows and its LAN data endpoints.
 */
#include "session/nearby_send/send_wire.hpp"

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/primitives.hpp"
#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "platform/net/socket_addr.hpp"
#include "services/sessions/outbound/nearby_handshake.hpp"
#include "services/sessions/sender/data_supervisor.hpp"
#include "services/sessions/sender/registry_guidance.hpp"
#include "session/nearby_send/lan_anchor.hpp"
#include "transports/lan/localsend/endpoint.hpp"

namespace pn::nearby_send {

namespace {

constexpr std::uint16_t kControlPort = 53318;

// The session's row in the peer_transfer table while it runs.
class TablePhaseRow final : public sessions::PhaseRow {
 public:
  explicit TablePhaseRow(std::shared_ptr<sm::PeerTransferTable> table) : table_(std::move(table)) {}
  // The first call for a peer and session id arms a row and keeps it; a later call finds that row
  // and only sets it again. The lock is held to the end of the method, so two calls for the same
  // pair cannot both arm one.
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
  // Ending and clearing do the same here: dropping the entry destroys its PeerTransferSession
  // while the lock is held. Erasing an absent pair does nothing, so calling both, in either order,
  // is harmless.
  void end(const std::string& peer, const std::string& sid) override { rows_.lock()->erase({peer, sid}); }
  void clear(const std::string& peer, const std::string& sid) override { rows_.lock()->erase({peer, sid}); }

 private:
  std::shared_ptr<sm::PeerTransferTable> table_;
  // Owns the armed sessions, keyed by peer and session id together, so two sends to one peer have
  // separate rows.
  Mutex<std::map<std::pair<std::string, std::string>, sm::PeerTransferSession>> rows_{"send phase rows lock"};
};

// Builds a new endpoint on each call and caches none; the endpoints share the executor and clock
// given here.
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

}  // namespace

// The TLS fingerprint is the SHA-256 of the certificate's DER bytes in hex, so 32 bytes become 64
// characters. A keystore error is passed on unchanged.
Result<outbound::LocalNearbyIdentity> SendWire::nearby_identity() {
  auto id = side_->deps.identity->keystore()->nearby_identity();
  if (!id) return fail(id.error());
  outbound::LocalNearbyIdentity me;
  me.device_seed = id->device_seed;
  me.device_pub = id->device_pub;
  me.tls_fp_hex = encoding::to_hex(crypto::sha256(id->tls_cert_der));
  return me;
}

// There is no weaker fallback: when the system's random source fails, the caller gets an Internal
// error and no id.
Result<outbound::SessionId> SendWire::random_session_id() {
  outbound::SessionId sid{};
  if (auto ok = crypto::os_random().fill(sid); !ok) return fail(PnError::internal(ok.error()));
  return sid;
}

// The sink captures the listener by value, which keeps it alive for as long as the registry keeps
// the sink. A null listener is allowed: its steps are dropped.
void SendWire::begin_negotiation(const std::string& key, std::optional<std::string> label,
                                 std::shared_ptr<TransferEventListener> listener) {
  guidance::StepSink sink = [listener](const std::string& sid, const GuidedStep& step) {
    if (listener) listener->on_guided_step(sid, step);
  };
  side_->deps.guidance->begin_negotiation(key, std::move(label), std::move(sink));
}

void SendWire::end_negotiation(const std::string& key) {
  side_->deps.guidance->end_negotiation(*side_->deps.clock, key, true);
}

// The registry receives the enum's numeric value as a list of one, so renumbering AnchorClass
// would change what it is told.
void SendWire::record_control_lane(const std::string& key, outbound::AnchorClass cls) {
  side_->deps.guidance->set_control_lanes(key, {static_cast<std::uint8_t>(cls)});
}

// Holds one entry at most, and is empty when this device has no LAN IPv4 address.
std::vector<control::Candidate> SendWire::own_candidates() {
  std::vector<control::Candidate> out;
  if (auto ip = side_->seams->lan_ipv4())
    out.push_back({"lan-host", platform::net::socket_addr_text(boost::asio::ip::tcp::endpoint(*ip, kControlPort))});
  return out;
}

bool SendWire::ble_handle_known(const std::string& peer) {
  return side_->addresses->ble_handle(peer).has_value();
}

void SendWire::accept_ble_salt_advert(const std::string& peer) { side_->deps.ble->accept_salt_advert(peer); }

ControlTransportHandle SendWire::seal_for_peer(const std::string& peer, const outbound::PairingKeys& keys,
                                               ControlTransportHandle inner) {
  auto own = side_->deps.identity->keystore()->nearby_identity();
  crypto::PublicKey32 own_pub{};
  if (own) own_pub = own->device_pub;
  return side_->deps.control->sealed_transport_for_peer(peer, std::move(inner), keys.pairing_key.span(),
                                                        keys.peer_device_pub, own_pub);
}

// Prober, force switches, clock and guidance are overwritten here, so values the caller put in
// those fields are lost. The switches are read from the environment anew for each run.
boost::asio::awaitable<Result<paths::SendPathOutcome>> SendWire::run_send_path(paths::SendPathInput input) {
  input.prober = side_->seams->candidate_prober();
  input.force = paths::ForceSwitches::from_environment();
  input.clock = side_->deps.clock;
  input.guidance = side_->deps.guidance;
  co_return co_await paths::drive_send_path(std::move(input));
}

// A missing WebRTC service and a probe without a result look the same to the caller: no candidate,
// and no error.
boost::asio::awaitable<std::optional<control::Candidate>> SendWire::webrtc_candidate() {
  if (!side_->deps.webrtc) co_return std::nullopt;
  auto probed = co_await side_->deps.webrtc->probe();
  if (!probed) co_return std::nullopt;
  co_return control::Candidate{probed->first, probed->second};
}

std::optional<paths::PeerWifiContext> SendWire::peer_wifi_for(const std::string& peer, paths::ProbeSession session) {
  const auto& service = side_->deps.peer_wifi;
  if (!service || !service->running()) return std::nullopt;
  return service->send_context(peer, std::move(session));
}

bool SendWire::is_unpair_guarded(const std::string& peer) { return side_->relations->unpair_guarded(peer); }

PnError SendWire::unpaired_peer_error(const std::string& peer) { return side_->relations->unpaired_peer_error(peer); }

// A refused advert is only logged; the method returns nothing, so the caller cannot act on it.
void SendWire::accept_salt_advert(const std::string& peer, const control::SealSaltAdv& advert) {
  if (auto ok = side_->deps.control->accept_salt_advert(peer, advert); !ok)
    log::debug(log_targets::svc_nearby, {{"error", ok.error().display()}},
               "nearby send: the peer's seal-salt advert was refused");
}

// The engine is registered under the peer alone; the key and the listener play no part here.
void SendWire::record_peer_mirror(const std::string& peer, const std::string&,
                                  const std::shared_ptr<control::MirrorEngine>& mirror,
                                  std::shared_ptr<TransferEventListener>) {
  side_->deps.mirrors->register_engine(peer, mirror);
}

// The candidates are moved out of `bridge`, so they must not be read from it afterwards.
// Supervisor and address callback are set together and only when the bridge has rungs: the
// callback then adds an endpoint rung to that supervisor for an address the watcher confirms.
void SendWire::start_send_bridge(const std::shared_ptr<control::MirrorEngine>& mirror, outbound::SendBridge bridge) {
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
  side_->seams->start_lan_watcher(mirror, std::move(spec));
}

// The verdict's first value is true only once the NACK has been processed; the error is then the
// peer's "unknown-peer" reply. With false, the error is this device's own failure, from the random
// source or from processing the NACK.
outbound::UnknownPeerVerdict SendWire::unknown_peer(const std::string& peer, const std::optional<std::string>& ble_id) {
  // Every LAN send dials a control connection of its own; each is a
  // connection the peer's answer is counted on.
  std::array<std::uint8_t, 8> tag{};
  if (auto ok = crypto::os_random().fill(tag); !ok) return {false, PnError::internal(ok.error())};
  // A given Bluetooth LE id names the connection. Otherwise 8 random bytes give "lan-" and 16 hex
  // digits, which keeps separate LAN sends from being counted as one connection.
  const std::string conn = ble_id.value_or("lan-" + encoding::to_hex(tag));
  // The NACK's count and a downgrade write the pairing's stores.
  auto taken = async_runtime::run_blocking([&] { return side_->pair_state->receive_unknown_peer_nack(peer, conn, true); });
  if (!taken) return {false, taken.error()};
  return {true, PnError::transport("peer replied unknown-peer")};
}

// The transport and the hello are taken by value so that they live in the coroutine frame across
// the await. The clock is reached through `this`, so the wire must outlive the awaitable; the same
// holds for await_ack.
boost::asio::awaitable<Status> SendWire::send_hello(ControlTransportHandle wire, control::SessionHello hello) {
  co_return co_await outbound::send_nearby_hello(std::move(wire), std::move(hello), *side_->deps.clock);
}

boost::asio::awaitable<Result<std::string>> SendWire::await_ack(ControlTransportHandle wire, outbound::PairingKeys keys,
                                                                outbound::SessionId sid) {
  co_return co_await outbound::await_nearby_ack(std::move(wire), std::move(keys), sid, *side_->deps.clock);
}

// Each call makes a new TablePhaseRow with an empty map, so a row set through one set of parts can
// only be ended through that same set.
outbound::NearbySessionParts SendWire::session_parts() {
  const SendDeps& deps = side_->deps;
  outbound::NearbySessionParts p;
  p.rungs = std::make_shared<sessions::LanRungFactory>(deps.runtime->executor(), deps.clock, deps.webrtc);
  p.data_clients = std::make_shared<LanClients>(deps.runtime->executor(), deps.clock);
  p.phase = std::make_shared<TablePhaseRow>(deps.transfers);
  p.clock = deps.clock;
  p.runtime = deps.runtime;
  // The session's negotiation is the registry's, where the page's path
  // commands reach it.
  p.guidance = std::make_shared<sessions::RegistryGuidance>(deps.clock, deps.guidance);
  p.redial = lan_anchor_redial(side_.side);
  return p;
}

}  // namespace pn::nearby_send

#include "runtime/core_session/pair_state_engine.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "domain/crypto/encoding.hpp"
#include "obs/log/log.hpp"
#include "obs/metrics/metric_names.hpp"
#include "obs/metrics/metrics.hpp"
#include "runtime/core_session/core_session.hpp"
#include "wires/ble/line_transport.hpp"
#include "wires/ble/router.hpp"
#include "wires/ble/service.hpp"
#include "services/pairing/engine/pairing_engine.hpp"
#include "services/pairing/live/receiver.hpp"

namespace pn::pair_state {

namespace {

constexpr std::string_view kPairStateTarget = "pn::svc::pair_state";
constexpr std::string_view kUnpairTarget = "pn::svc::unpair";

std::string head16(const std::string& id) { return id.substr(0, 16); }

void diag(const std::string& line) {
  const std::string text = line + "\n";
  std::fputs(text.c_str(), stderr);
}

std::optional<std::array<std::uint8_t, 32>> pairing_key_for_peer(CoreSession& s, const std::string& peer) {
  auto record = s.pairing->record_for_peer(peer);
  if (!record) return std::nullopt;
  return record->pairing_key;
}

std::string own_id(CoreSession& s) {
  auto me = s.pairing_identity()->local_identity();
  return me ? pairing::device_id_of(me->device_pub) : std::string();
}

bool is_same_account(CoreSession& s, const std::string& peer) {
  for (const auto& id : s.sibling_device_ids())
    if (id == peer) return true;
  return false;
}

enum class Gate : std::uint8_t { Proceed, Busy, Exempt };

Gate peer_gate(CoreSession& s, const std::string& peer, const sm::PeerTransferEvent& event) {
  if (sm::is_busy(s.peer_transfers->apply_event(peer, event))) return Gate::Busy;
  return is_same_account(s, peer) ? Gate::Exempt : Gate::Proceed;
}

class SessionEngine final : public PairStateEngine {
 public:
  asio::awaitable<void> handle_message(CoreSession& session, PairStateLine line, PairStateCarrier) override {
    auto reply = handle_pair_state_carrier(session, line.conn_label, line.peer_id, line.carrier.payload);
    if (reply && line.reply_wire) (void)co_await line.reply_wire->send(*reply);
  }
  asio::awaitable<void> heartbeat_attempt(CoreSession& session, std::string peer_id,
                                          ControlTransportHandle transport) override {
    auto check = heartbeat_check(session, peer_id);
    // A failed send leaves the check outstanding until the next tick replaces it.
    if (check && transport) (void)co_await transport->send(*check);
  }
};

}  // namespace

std::shared_ptr<PairStateEngine> make_engine() { return std::make_shared<SessionEngine>(); }

// ---- received messages ------------------------------------------------------------

std::optional<ControlMessage> handle_pair_state_carrier(CoreSession& s, const std::string& conn_label,
                                                        const std::string& peer_id, const std::string& payload) {
  auto message = decode_pair_state(payload);
  if (!message) {
    diag(fmt::format(fmt::runtime(kMalformedPairStateLine), conn_label));
    return std::nullopt;
  }
  switch (message->kind) {
    case Kind::PairCheck: return answer_pair_check(s, peer_id, message->nonce);
    case Kind::PairAck: accept_pair_ack(s, peer_id, message->proof); return std::nullopt;
    case Kind::Unpair: break;
  }
  auto key = pairing_key_for_peer(s, peer_id);
  if (!key) {
    diag(fmt::format("[pellun/pair-state] unpair from {} with no local record — ignoring", head16(peer_id)));
    return std::nullopt;
  }
  if (!verify_pair_state_proof(*key, Kind::Unpair, peer_id, message->nonce, message->proof)) {
    diag(fmt::format("[pellun/pair-state] IGNORING unpair from {} — proof did not verify (not key holder; no downgrade)",
                     head16(peer_id)));
    return std::nullopt;
  }
  if (sm::is_busy(s.peer_transfers->apply_event(peer_id, sm::PeerTransferEvent::unpair()))) {
    log::warn(kPairStateTarget, {{"peer", head16(peer_id)}}, "verified unpair DEFERRED: a transfer with this peer is running");
    return std::nullopt;
  }
  if (unpair_peer(s, peer_id)) s.pairing->emit_state_changed(peer_id, PairingState::Unpaired);
  forget_peer(s, peer_id);
  diag(fmt::format("[pellun/pair-state] verified unpair from {} — downgraded", head16(peer_id)));
  return std::nullopt;
}

ControlMessage answer_pair_check(CoreSession& s, const std::string& peer_id, std::span<const std::uint8_t> nonce) {
  auto key = pairing_key_for_peer(s, peer_id);
  if (!key) return ControlMessage(control::UnknownPeer{""});
  PairStateMessage ack;
  ack.kind = Kind::PairAck;
  const auto proof = pair_state_proof(*key, Kind::PairAck, own_id(s), nonce);
  ack.proof.assign(proof.begin(), proof.end());
  return encode_pair_state(ack);
}

void accept_pair_ack(CoreSession& s, const std::string& peer_id, std::span<const std::uint8_t> proof) {
  auto key = pairing_key_for_peer(s, peer_id);
  const auto nonce = s.pair_state_service().awaited_nonce(peer_id);
  if (nonce && key && verify_pair_state_proof(*key, Kind::PairAck, peer_id, *nonce, proof)) {
    s.pair_state_service().answered(peer_id);
    return;
  }
  diag(fmt::format("[pellun/pair-state] ignoring pair-ack from {} (no matching outstanding check or proof failed)",
                   head16(peer_id)));
}

std::optional<ControlMessage> heartbeat_check(CoreSession& s, const std::string& peer_id) {
  if (!s.pairing->record_for_peer(peer_id)) return std::nullopt;
  const auto nonce = random_nonce16();
  s.pair_state_service().await_answer(peer_id, nonce);
  PairStateMessage check;
  check.kind = Kind::PairCheck;
  check.nonce.assign(nonce.begin(), nonce.end());
  return encode_pair_state(check);
}

// ---- outbox ---------------------------------------------------------------------------

void outbox_enqueue(CoreSession& s, const std::string& peer_id, const PairStateMessage& message) {
  s.pair_state_service().enqueue(peer_id, message);
}
bool outbox_has_live(CoreSession& s, const std::string& peer_id) { return s.pair_state_service().has_live(peer_id); }
void outbox_remove(CoreSession& s, const std::string& peer_id) { s.pair_state_service().remove(peer_id); }
std::size_t outbox_depth(CoreSession& s) { return s.pair_state_service().depth(); }
asio::awaitable<void> outbox_flush_to(CoreSession& s, std::string peer_id, ControlTransportHandle transport) {
  return s.pair_state_service().flush_to(std::move(peer_id), std::move(transport));
}
void forget_peer(CoreSession& s, const std::string& peer_id) { s.pair_state_service().forget_peer(peer_id); }

// ---- unpair -------------------------------------------------------------------------

bool unpair_peer(CoreSession& s, const std::string& peer_id) {
  const std::uint64_t start_epoch = s.pairing->record_epoch();
  const bool tell = peer_gate(s, peer_id, sm::PeerTransferEvent::unpair()) == Gate::Proceed;
  std::optional<PairStateMessage> notice;
  if (tell) {
    if (auto key = pairing_key_for_peer(s, peer_id)) {
      const auto nonce = random_nonce16();
      const auto proof = pair_state_proof(*key, Kind::Unpair, own_id(s), nonce);
      notice = PairStateMessage{Kind::Unpair, {proof.begin(), proof.end()}, {nonce.begin(), nonce.end()}};
    }
  }
  // The peer's live BLE link, looked up while the record still names it.
  std::shared_ptr<wires::ble::BleRawConn> ble_link;
  if (s.ble_control)
    if (auto handle = s.pairing->ble_handle_for_peer(peer_id)) ble_link = s.ble_control->raw_conn(*handle);
  auto removed = s.pairing->remove_pairing(peer_id, start_epoch);
  if (!removed) {
    diag(fmt::format("[pellun/ble] downgrade for {} superseded by a newer pairing that verified after the unpair began — "
                     "abandoning (BUG-1)",
                     head16(peer_id)));
    return false;
  }
  if (notice) {
    outbox_enqueue(s, peer_id, *notice);
    flush_outbox_over_lan(s, peer_id);
    if (ble_link) s.spawn_tracked(outbox_flush_to(s, peer_id, wires::ble::line_transport(std::move(ble_link))));
  }
  s.control->forget_peer(peer_id);
  if (s.ble_control) s.ble_control->forget_reconnect_peer(peer_id);
  // The peer's addresses stay: a new pairing with it dials them.
  unpair_unified_row(s, peer_id);
  return *removed;
}

// ---- unknown-peer NACKs -----------------------------------------------------------------

Status receive_unknown_peer_nack(CoreSession& s, const std::string& peer_id, const std::optional<std::string>& conn_id,
                                 bool own_reply) {
  if (!conn_id) {
    diag(fmt::format("[pellun/ble] refusing unknown-peer NACK for {} with NO resolvable BLE conn (AR-6 fail-closed: peer "
                     "has not proven the pairing key on a resolvable authenticated connection — NOT downgrading)",
                     head16(peer_id)));
    return {};
  }
  const bool proven = s.ble_control && s.ble_control->pairing_proven(*conn_id);
  if (proven && s.pairing->peer_for_conn(*conn_id).value_or(peer_id) == peer_id)
    return on_unknown_peer_nack(s, peer_id, own_reply);
  diag(fmt::format("[pellun/ble] ignoring unknown-peer NACK on conn {} (AR-6: peer has not proven the PAIRING key on "
                   "this connection — NOT downgrading)",
                   *conn_id));
  const auto event = own_reply ? sm::PeerTransferEvent::nack_own_reply() : sm::PeerTransferEvent::sweep();
  if (peer_gate(s, peer_id, event) != Gate::Proceed) return {};
  if (!pairing_key_for_peer(s, peer_id)) return {};
  if (!s.pair_state_service().strike(peer_id, *conn_id)) return {};
  const bool had_record = unpair_peer(s, peer_id);
  s.pairing->emit_state_changed(peer_id, PairingState::PairLost);
  forget_peer(s, peer_id);
  obs::metrics::increment(metric::kPairStateStrikesFired);
  log::warn(kPairStateTarget,
            {{"peer", head16(peer_id)}, {"threshold", std::to_string(kStrikeThreshold)}, {"had_record", had_record ? "true" : "false"}},
            "N-strikes crash-loss: LOCAL PairLost downgrade");
  return {};
}

Status on_unknown_peer_nack(CoreSession& s, const std::string& peer_id, bool own_reply) {
  const auto event = own_reply ? sm::PeerTransferEvent::nack_own_reply() : sm::PeerTransferEvent::nack_foreign(0);
  const std::string who = head16(peer_id);
  switch (peer_gate(s, peer_id, event)) {
    case Gate::Proceed:
      honour_unknown_peer_nack(s, peer_id);
      return fail(PnError::protocol("pairing with this device is no longer valid — pair again"));
    case Gate::Busy:
      return fail(PnError::transport(fmt::format("peer {} reported it lost session state (unknown-peer) while a transfer "
                                                 "with it is running — retry shortly (no re-pair needed)",
                                                 who)));
    case Gate::Exempt:
      break;
  }
  return fail(PnError::transport(fmt::format(
      "peer {} reported it lost session state (unknown-peer); it is a same-account device — retry shortly (no re-pair "
      "needed)",
      who)));
}

void honour_unknown_peer_nack(CoreSession& s, const std::string& peer_id) {
  const bool had_record = unpair_peer(s, peer_id);
  log::warn(kUnpairTarget, {{"peer", head16(peer_id)}, {"had_record", had_record ? "true" : "false"}},
            "unknown-peer NACK honored: pairing downgraded and auto-dial disabled for this peer");
  s.pairing->emit_state_changed(peer_id, PairingState::Unpaired);
}

}  // namespace pn::pair_state

namespace pn {

bool CoreSession::unpair_device(const std::string& peer_id) {
  const bool removed = pair_state::unpair_peer(*this, peer_id);
  if (removed) pairing->emit_state_changed(peer_id, PairingState::Unpaired);
  return removed;
}

}  // namespace pn

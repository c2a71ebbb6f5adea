/*
 * Gives the pairing state code its view of identity, pairing records, transfers, links and control
 * wires. Most of it forwards to a weakly held service and returns a harmless default when that is
 * gone. The larger part serves the notice to an unpaired peer: a notice key is kept, a salt advert
 * is made with it, the peer's answering advert is checked and the wire sealed, and dropping the
 * key clears the seal state again.
 */
#include "session/wiring/pair_state_sources.hpp"

#include <algorithm>

#include "domain/crypto/encoding.hpp"
#include "identity/manager.hpp"
#include "platform/clock/clock.hpp"
#include "services/control/service.hpp"
#include "services/discovery/unified/hub.hpp"
#include "services/pairing/engine/pairing_engine.hpp"
#include "services/pairing/pairing_service.hpp"
#include "session/tracked_tasks.hpp"
#include "transports/lan/control_net.hpp"
#include "wires/ble/line_transport.hpp"
#include "wires/ble/service.hpp"

namespace pn::pair_state {

namespace asio = boost::asio;

// The id is derived from the device's public key, not stored; an empty string means there is no
// identity to derive it from.
std::string PairStateSources::own_device_id() {
  auto identity = p_.identity.lock();
  if (!identity) return {};
  auto me = identity->keystore()->nearby_identity();
  return me ? pairing::device_id_of(me->device_pub) : std::string();
}

std::uint64_t PairStateSources::record_epoch() {
  auto pairing = p_.pairing.lock();
  return pairing ? pairing->record_epoch() : 0;
}

// A missing service gives false, not nullopt, so nullopt can come only from the pairing service.
// `start_epoch` is on the same scale as `record_epoch`.
std::optional<bool> PairStateSources::remove_pairing(const std::string& peer, std::uint64_t start_epoch) {
  auto pairing = p_.pairing.lock();
  if (!pairing) return false;
  return pairing->remove_pairing(peer, start_epoch);
}

void PairStateSources::report_state(const std::string& peer, PairingState state) {
  if (auto pairing = p_.pairing.lock()) pairing->emit_state_changed(peer, state);
}

// Not a plain query: it applies the event to the peer's transfer state and reports whether the
// state after it is busy.
bool PairStateSources::transfer_busy(const std::string& peer, const sm::PeerTransferEvent& event) {
  auto transfers = p_.transfers.lock();
  return transfers && sm::is_busy(transfers->apply_event(peer, event));
}

bool PairStateSources::pairing_proven(const std::string& conn_id) {
  auto ble = p_.ble.lock();
  return ble && ble->pairing_proven(conn_id);
}

// Only a link on which the peer proved the pairing key carries a notice.
ControlTransportHandle PairStateSources::ble_line(const std::string& conn_id) {
  auto ble = p_.ble.lock();
  if (!ble || !ble->pairing_proven(conn_id)) return nullptr;
  auto raw = ble->raw_conn(conn_id);
  return raw ? wires::ble::line_transport(std::move(raw)) : nullptr;
}

// The three steps are independent, so one service being gone does not keep the others from
// forgetting the peer.
void PairStateSources::forget_unpaired(const std::string& peer) {
  if (auto control = p_.control.lock()) control->forget_peer(peer);
  if (auto ble = p_.ble.lock()) ble->forget_reconnect_peer(peer);
  if (auto hub = p_.hub.lock()) hub->unpair_row(peer);
}

// The address is taken by value and the dialer is a local, so both live in the coroutine's frame
// and stay valid while the dial is suspended.
asio::awaitable<Result<ControlTransportHandle>> PairStateSources::dial_control(asio::ip::tcp::endpoint addr) {
  const transports::lan::ControlDialer dialer(p_.clock);
  auto dial = dialer.dial_control(addr);
  auto dialled = co_await std::move(dial);
  if (!dialled) co_return fail(dialled.error());
  co_return ControlTransportHandle(std::move(*dialled));
}

void PairStateSources::keep_notice_key(const std::string& peer, std::int64_t until_unix_ms) {
  if (auto pairing = p_.pairing.lock()) (void)pairing->keep_notice_key(peer, until_unix_ms);
}

void PairStateSources::drop_notice_key(const std::string& peer) {
  auto pairing = p_.pairing.lock();
  if (!pairing) return;
  pairing->drop_notice_key(peer);
  // The seal state the delivery built for the unpaired peer goes with it.
  if (!pairing->record_for_peer(peer))
    if (auto control = p_.control.lock()) control->forget_peer(peer);
}

// Builds the advert from this boot's salt, the device's public key and the peer's notice key;
// nullopt when one of the needed parts is missing, for example after `drop_notice_key`.
std::optional<ControlMessage> PairStateSources::notice_salt_advert(const std::string& peer) {
  auto identity = p_.identity.lock();
  auto pairing = p_.pairing.lock();
  if (!identity || !pairing) return std::nullopt;
  const auto [salt, device_pub] = identity->keystore()->device_key_public(p_.boot_seal_salt);
  auto key = pairing->notice_key(peer);
  if (!key || !device_pub) return std::nullopt;
  // The time is clamped before the cast: a clock reading of -1 would otherwise become
  // 18446744073709551615 as an unsigned value, where it now becomes 0.
  auto advert = control_seal::make_salt_advert(
      salt, *device_pub, key->pairing_key,
      static_cast<std::uint64_t>(std::max<std::int64_t>(0, p_.clock->unix_now_ms())));
  crypto::secure_zero(key->pairing_key.data(), key->pairing_key.size());
  return ControlMessage(std::move(advert));
}

// Returns the sealed wire only if the peer's answer proves it holds the pairing key. Null means no
// sealed wire, and since `wire` was passed by value the caller's handle is spent if it was moved
// in.
ControlTransportHandle PairStateSources::seal_notice_wire(const std::string& peer, ControlTransportHandle wire,
                                                          const ControlMessage& answer) {
  auto identity = p_.identity.lock();
  auto pairing = p_.pairing.lock();
  auto control = p_.control.lock();
  const auto* advert = answer.get_if<control::SealSaltAdv>();
  if (!identity || !pairing || !control || !advert || !advert->mac || !advert->fresh) return nullptr;
  auto salt = encoding::from_hex_array<16>(advert->salt);
  auto mac = encoding::from_hex(*advert->mac);
  auto key = pairing->notice_key(peer);
  auto own = identity->keystore()->nearby_identity();
  // The salt must be exactly 32 hex digits, which decode to the 16 bytes the MAC check takes.
  if (!salt || advert->salt.size() != 32 || !mac || !key || !own) return nullptr;
  ControlTransportHandle sealed;
  if (control_seal::verify_salt_advert_mac(key->pairing_key, key->peer_device_pub, *salt, *advert->fresh, *mac)) {
    // The advert is accepted only after its MAC verified, and before the transport is made, so an
    // unproven salt never enters the control service's state for the peer.
    control->accept_salt_advert(peer, crypto::Bytes(salt->begin(), salt->end()), crypto::Bytes(mac->begin(), mac->end()),
                                *advert->fresh);
    sealed = control->sealed_transport_for_peer(peer, std::move(wire), key->pairing_key, key->peer_device_pub,
                                                own->device_pub);
  }
  // Runs whether or not the MAC matched, after the last use of the key.
  crypto::secure_zero(key->pairing_key.data(), key->pairing_key.size());
  return sealed;
}

// With the task set gone, the awaitable is destroyed without having started, so its work never
// happens.
void PairStateSources::spawn(asio::awaitable<void> task) {
  if (auto tasks = p_.tasks.lock()) tasks->spawn(std::move(task));
}

}  // namespace pn::pair_state

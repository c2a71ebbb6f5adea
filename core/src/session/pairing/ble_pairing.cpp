/*
 * Runs nearby pairing over BLE links, on the sending and the receiving side. A send is parked in
 * sends_ under its pairing id while the wire dials; pairing_link_up takes it out and spawns the
 * run, and pending_pairing_failed drops it instead. The receiving side starts in pairing_line with
 * a line already read from the conn. Both sides hold the handler weakly while the ceremony waits,
 * and a full pairing on either ends in verified_on_link. A sending run that fails goes through
 * release_link.
 */
#include "session/pairing/ble_pairing.hpp"

#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "services/pairing/engine/messages.hpp"
#include "services/pairing/live/pump.hpp"
#include "services/pairing/live/receiver.hpp"
#include "services/pairing/pairing_service.hpp"
#include "session/pairing/ble_pairing_wire.hpp"
#include "wires/ble/router.hpp"
#include "wires/ble/service.hpp"

namespace pn::nearby_pairing {

namespace {
}  // namespace

struct BlePairing::Run {
  // Holds the handler weakly while the ceremony waits on the peer.
  static boost::asio::awaitable<void> sender(std::weak_ptr<BlePairing> weak, PendingSend send, std::string conn,
                                             std::shared_ptr<wires::ble::BleRawConn> raw) {
    std::shared_ptr<PairingService> service;
    {
      auto self = weak.lock();
      if (!self) co_return;
      // Only the pairing service is kept across the wait; the strong handle ends with this scope,
      // so a long ceremony does not keep the handler alive.
      service = self->pairing_;
    }
    auto run = pairing::run_on_wire(service, std::move(send.session), ble_pairing_wire(raw, std::nullopt), std::nullopt);
    auto outcome = co_await std::move(run);
    auto self = weak.lock();
    if (!self) co_return;
    // A run can end with an error or without a record; both count as unpaired and give the link
    // back.
    if (outcome && *outcome) {
      self->verified_on_link(conn, **outcome);
      co_return;
    }
    log::debug(
        log_targets::wire_ble,
        {{"conn", conn.substr(0, 16)}, {"error", outcome ? std::string("no record") : outcome.error().display()}},
        "pairing over BLE ended without verify");
    self->release_link(conn);
  }
};

BlePairing::BlePairing(std::shared_ptr<NearbyPairingContext> context, std::shared_ptr<PairingService> pairing,
                       std::shared_ptr<pairing::LocalIdentitySource> identity,
                       std::weak_ptr<wires::ble::BleControlService> wire, std::shared_ptr<ble_service::DeviceRows> rows)
    : context_(std::move(context)),
      pairing_(std::move(pairing)),
      identity_(std::move(identity)),
      wire_(std::move(wire)),
      rows_(std::move(rows)) {}

// Whoever takes the entry first owns the session; a later link-up or failure for the same id finds
// nothing and cannot run it twice.
std::optional<BlePairing::PendingSend> BlePairing::take_send(const std::string& pairing_id) {
  auto sends = sends_.lock();
  auto it = sends->find(pairing_id);
  if (it == sends->end()) return std::nullopt;
  auto out = std::move(it->second);
  sends->erase(it);
  return out;
}

std::size_t BlePairing::pending_sends() { return sends_.lock()->size(); }

Result<std::string> BlePairing::start(const std::string& address, pairing::SendingSession session) {
  auto wire = wire_.lock();
  if (!wire) return fail(ErrorKind::Transport, "ble not started (no radio); set_ble_radio + start first");
  // Copied out now, because the session is moved into the map below.
  const std::string id = session.pairing_id;
  {
    auto sends = sends_.lock();
    // Checked under the same lock as the insert, so two starts at once cannot both take the last
    // place.
    if (sends->size() >= wires::ble::kPendingPairingCap)
      return fail(ErrorKind::Transport, "too many pending BLE pairings");
    sends->emplace(id, PendingSend{std::move(session), address});
  }
  // The send is parked and the pairing registered before the dial, so a link that comes up at once
  // finds both. If either step fails, both entries are taken back and the caller gets the error;
  // no watchdog is armed then.
  auto pending = wire->register_pending_pairing(address, wires::ble::PendingBlePairing{id, false, 0});
  if (pending) pending = wire->dial(address, false);
  if (!pending) {
    (void)wire->take_pending_pairing(address);
    (void)take_send(id);
    return fail(pending.error());
  }
  wire->arm_dial_watchdog(address);
  return id;
}

void BlePairing::pairing_link_up(const std::string& pairing_id, const std::string& conn) {
  auto send = take_send(pairing_id);
  if (!send) return;
  auto wire = wire_.lock();
  auto raw = wire ? wire->raw_conn(conn) : nullptr;
  if (!raw) {
    // The session has already left the map, so the engine must be told here, or it would go on
    // waiting for a link that is gone.
    pairing::fail_engine(*send->session.engine, pairing::PairingError::transport("the BLE link went before the pairing"));
    release_link(conn);
    return;
  }
  context_->spawn(Run::sender(weak_from_this(), std::move(*send), conn, std::move(raw)));
}

void BlePairing::pending_pairing_failed(const std::string& pairing_id, const PnError& error) {
  (void)take_send(pairing_id);
  // The listener may be an error or a null pointer, hence both checks before the call.
  if (auto listener = pairing_->listener(); listener && *listener) (*listener)->on_failed(pairing_id, error);
}

void BlePairing::release_link(const std::string& conn) {
  auto wire = wire_.lock();
  if (!wire) return;
  // A link proven before the run keeps carrying what that proof allows.
  if (wire->is_authenticated(conn) && wire->has_conn(conn)) {
    // An authenticated link with no peer on record is neither listened to again nor given up.
    if (auto peer = pairing_->peer_for_conn(conn)) wire->arm_listener(conn, *peer, false);
    return;
  }
  wire->give_up_link(conn);
}

// The books and the device row are updated even if the wire is gone. The link is marked
// authenticated before its listener is armed.
void BlePairing::verified_on_link(const std::string& conn, const std::string& peer_id) {
  pairing_->remember_conn_peer(conn, peer_id);
  pairing_->remember_ble_handle(peer_id, conn);
  rows_->wire_up(peer_id, false);
  auto wire = wire_.lock();
  if (!wire) return;
  wire->mark_authenticated(conn, std::nullopt, true);
  wire->arm_listener(conn, peer_id, false);
}

boost::asio::awaitable<Status> BlePairing::pairing_line(std::string conn, std::shared_ptr<wires::ble::BleRawConn> raw,
                                                        std::string line) {
  // The mode is read before the line is moved into the wire. A line that does not decode leaves
  // `quick` false and is left to receive_hello to judge.
  bool quick = false;
  if (auto first = pairing::decode_pairing_line(line))
    if (const auto* hello = std::get_if<pairing::NearbyPairHello>(&*first)) quick = hello->mode.starts_with("quick-");
  auto wire = ble_pairing_wire(raw, std::move(line));
  auto received = pairing::receive_hello(pairing_, identity_, wire, std::nullopt, "ble", conn);
  const std::weak_ptr<BlePairing> weak = weak_from_this();  // the user confirms meanwhile
  auto outcome = co_await std::move(received);
  auto self = weak.lock();
  if (!self) co_return Status{};
  // A failed or unverified ceremony is logged and still returns an ok status, so the caller sees
  // no error from it.
  if (!outcome) {
    log::debug(log_targets::wire_ble, {{"conn", conn.substr(0, 16)}, {"error", outcome.error().display()}},
               "pairing over BLE ended without verify");
    co_return Status{};
  }
  if (!*outcome) {
    log::debug(log_targets::wire_ble, {{"conn", conn.substr(0, 16)}},
               "pairing over BLE ended without a verified record");
    co_return Status{};
  }
  if (!quick) {
    self->verified_on_link(conn, **outcome);
    co_return Status{};
  }
  // A quick share proves the code, not a pairing: the link is the peer's for
  // the session, and stays unauthenticated.
  self->pairing_->remember_conn_peer(conn, **outcome);
  self->pairing_->remember_ble_handle(**outcome, conn);
  if (auto w = self->wire_.lock()) w->arm_listener(conn, **outcome, true);
  co_return Status{};
}

}  // namespace pn::nearby_pairing

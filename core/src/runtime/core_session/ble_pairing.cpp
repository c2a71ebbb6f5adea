// Nearby pairing over a BLE link: the pairing wire on a conn's lines, the
// receiving side entered from a conn's first pairing line, the sending
// side over a link dialled for it, and what a verified pairing makes of
// the link (authenticated, pairing proven, kept and listened to).
#include "runtime/core_session/ble_pairing.hpp"

#include "obs/log/log.hpp"
#include "runtime/core_session/core_session.hpp"
#include "runtime/core_session/nearby_routing.hpp"
#include "services/pairing/engine/messages.hpp"
#include "services/pairing/live/pump.hpp"
#include "services/pairing/live/receiver.hpp"
#include "services/pairing/live/sender.hpp"
#include "services/pairing/pairing_service.hpp"
#include "wires/ble/router.hpp"
#include "wires/ble/service.hpp"

namespace pn::core_session {

namespace {

constexpr std::string_view kLog = "pn::wire::ble";

// Sends pairing lines without a wait and without a result: a message that cannot be encoded or
// written is dropped. It shares the conn, so it stays usable after the wire that made it is gone.
class BleLineSender final : public pairing::LineSender {
 public:
  explicit BleLineSender(std::shared_ptr<wires::ble::BleRawConn> raw) : raw_(std::move(raw)) {}
  void send(pairing::NearbyPairingMessage message) override {
    if (auto line = pairing::encode_pairing_line(message)) (void)raw_->write_line(*line);
  }

 private:
  std::shared_ptr<wires::ble::BleRawConn> raw_;
};

// Carries pairing messages as lines on a conn. A receiving side has already read the first line to
// recognise the pairing, so that line is handed in and recv() returns it before reading the conn.
class BlePairingWire final : public pairing::PairingWire {
 public:
  BlePairingWire(std::shared_ptr<wires::ble::BleRawConn> raw, std::optional<std::string> pushed)
      : raw_(std::move(raw)), pushed_(std::move(pushed)) {}
  // An encoding error is returned as it is, while a failed write is wrapped as a transport error,
  // so the engine can tell a bad message from a lost link.
  asio::awaitable<pairing::PairingResult<void>> send(pairing::NearbyPairingMessage message) override {
    auto line = pairing::encode_pairing_line(message);
    if (!line) co_return std::unexpected(line.error());
    if (auto w = raw_->write_line(*line); !w) co_return std::unexpected(pairing::PairingError::transport(w.error().message()));
    co_return pairing::PairingResult<void>{};
  }
  asio::awaitable<pairing::PairingResult<pairing::NearbyPairingMessage>> recv() override {
    if (pushed_) {
      // The exchange empties pushed_, so the first line is delivered exactly once and later calls
      // read from the conn.
      auto line = std::exchange(pushed_, std::nullopt);
      co_return pairing::decode_pairing_line(*line);
    }
    // Reads on until a pairing line arrives or the link fails; a line that is a pairing line but
    // does not decode ends the wait with its error.
    for (;;) {
      auto line = co_await raw_->poll_recv_line();
      if (!line) co_return std::unexpected(pairing::PairingError::transport(line.error().message()));
      // Other lines on the conn (its pair-state, a late proof) are not the pairing's.
      if (!pairing::is_nearby_pairing_line(*line)) continue;
      co_return pairing::decode_pairing_line(*line);
    }
  }
  std::shared_ptr<pairing::LineSender> detached_sender() override { return std::make_shared<BleLineSender>(raw_); }
  std::string label() const override { return "ble"; }

 private:
  std::shared_ptr<wires::ble::BleRawConn> raw_;
  std::optional<std::string> pushed_;
};

// A sending session waits here for the link dialled for it; the pending
// pairings of the BLE wire bound how many.
struct PendingSend {
  pairing::SendingSession session;
  std::string address;
};
// One map for the whole process, keyed by pairing id and created on first use.
Mutex<std::map<std::string, PendingSend>>& pending_sends() {
  static Mutex<std::map<std::string, PendingSend>> sends{"ble pairing sends lock"};
  return sends;
}

// Finds and removes under one lock, so when the link coming up, a failed dial and a failed start
// compete for one id, a single caller gets the session and the others get nothing.
std::optional<PendingSend> take_send(const std::string& pairing_id) {
  auto sends = pending_sends().lock();
  auto it = sends->find(pairing_id);
  if (it == sends->end()) return std::nullopt;
  auto out = std::move(it->second);
  sends->erase(it);
  return out;
}

// Runs the sending side over the dialled link. Only the pairing service is held during the run;
// the session is locked again afterwards, and if it has gone the result is dropped.
asio::awaitable<void> run_sender(std::weak_ptr<CoreSession> weak, PendingSend send, std::string conn,
                                 std::shared_ptr<wires::ble::BleRawConn> raw) {
  std::shared_ptr<PairingService> service;
  {
    auto s = weak.lock();
    if (!s) co_return;
    service = s->pairing;
  }
  auto run = pairing::run_on_wire(service, std::move(send.session), ble_pairing_wire(raw, std::nullopt), std::nullopt);
  auto outcome = co_await std::move(run);
  auto s = weak.lock();
  if (!s) co_return;
  // Success needs both layers: no error, and a peer id inside. An error or an empty result gives
  // the link back below.
  if (outcome && *outcome) {
    pairing_verified_on_link(*s, conn, **outcome);
    co_return;
  }
  log::debug(kLog, {{"conn", conn.substr(0, 16)}, {"error", outcome ? std::string("no record") : outcome.error().display()}},
             "pairing over BLE ended without verify");
  release_pairing_link(*s, conn);
}

}  // namespace

// Parks the session, registers the pairing for the address and dials. The returned id means that
// the dial was started, not that the pairing is done; the rest happens in pairing_link_up() or
// pairing_dial_failed().
Result<std::string> start_pairing_over_ble(CoreSession& s, const std::string& address, pairing::SendingSession session) {
  if (!s.ble_control) return fail(ErrorKind::Transport, "ble not started (no radio); set_ble_radio + start first");
  // Copied out now because the session is moved into the map below, while the id is still needed
  // to register, undo and return.
  const std::string id = session.pairing_id;
  {
    auto sends = pending_sends().lock();
    // The count and the insert share one lock, so two starts cannot both take the last free place.
    if (sends->size() >= wires::ble::kPendingPairingCap)
      return fail(ErrorKind::Transport, "too many pending BLE pairings");
    sends->emplace(id, PendingSend{std::move(session), address});
  }
  // Parking and registering come before the dial, since the link may come up at once and must find
  // both. The dial is tried only if the registration succeeded.
  auto pending = s.ble_control->register_pending_pairing(address, wires::ble::PendingBlePairing{id, false, 0});
  if (pending) pending = s.ble_control->dial(address, false);
  // Either failure undoes both steps; an entry left behind would keep taking up a place under the
  // cap.
  if (!pending) {
    (void)s.ble_control->take_pending_pairing(address);
    (void)take_send(id);
    return fail(pending.error());
  }
  s.ble_control->arm_dial_watchdog(address);
  return id;
}

// Called with the link that was dialled for a parked session. If the session was already taken
// there is nothing to run, and the conn is left alone.
void pairing_link_up(const std::shared_ptr<CoreSession>& s, const std::string& pairing_id, const std::string& conn) {
  auto send = take_send(pairing_id);
  if (!send) return;
  auto raw = s->ble_control ? s->ble_control->raw_conn(conn) : nullptr;
  if (!raw) {
    // No run will start that could report the loss, so the engine is failed here.
    pairing::fail_engine(*send->session.engine, pairing::PairingError::transport("the BLE link went before the pairing"));
    release_pairing_link(*s, conn);
    return;
  }
  s->spawn_tracked(run_sender(s, std::move(*send), conn, std::move(raw)));
}

void pairing_dial_failed(const std::string& pairing_id) { (void)take_send(pairing_id); }

// Decides what becomes of the link after a run that verified nothing: a link that was
// authenticated before is listened to again if its peer is known, and others are given up.
void release_pairing_link(CoreSession& s, const std::string& conn) {
  if (!s.ble_control) return;
  // A link proven before the run keeps carrying what that proof allows.
  if (s.ble_control->is_authenticated(conn) && s.ble_control->has_conn(conn)) {
    if (auto peer = s.pairing->peer_for_conn(conn)) s.ble_control->arm_listener(conn, *peer, false);
    return;
  }
  s.ble_control->give_up_link(conn);
}

std::shared_ptr<pairing::PairingWire> ble_pairing_wire(std::shared_ptr<wires::ble::BleRawConn> raw,
                                                       std::optional<std::string> first_line) {
  return std::make_shared<BlePairingWire>(std::move(raw), std::move(first_line));
}

// Makes the link the verified peer's. The mapping is stored both ways, conn to peer and peer to
// conn, before the wire-up is announced; the conn is marked authenticated before its listener is
// armed, so lines are not served ahead of the mark.
void pairing_verified_on_link(CoreSession& s, const std::string& conn, const std::string& peer_id) {
  s.pairing->remember_conn_peer(conn, peer_id);
  s.pairing->remember_ble_handle(peer_id, conn);
  unified::on_control_wire_up(s.shared_from_this(), peer_id, false);
  if (!s.ble_control) return;
  s.ble_control->mark_authenticated(conn, std::nullopt, true);
  s.ble_control->arm_listener(conn, peer_id, false);
}

// Runs the receiving side from the first pairing line. A pairing that fails or ends without a
// record is logged and still returns success, and the link is not given up here.
asio::awaitable<Status> receive_pairing_over_ble(std::shared_ptr<CoreSession> s, std::string conn,
                                                 std::shared_ptr<wires::ble::BleRawConn> raw, std::string line) {
  bool quick = false;
  // Read before the line is moved into the wire. A mode such as "quick-x" counts as quick, plain
  // "quick" does not; a line that does not decode leaves the flag false.
  if (auto first = pairing::decode_pairing_line(line))
    if (const auto* hello = std::get_if<pairing::NearbyPairHello>(&*first)) quick = hello->mode.starts_with("quick-");
  auto wire = ble_pairing_wire(raw, std::move(line));
  auto received = pairing::receive_hello(s->pairing, s->pairing_identity(), wire, std::nullopt, "ble", conn);
  // The session is let go during the wait, which can last as long as the user takes, and locked
  // again before the result is used.
  const std::weak_ptr<CoreSession> weak = std::exchange(s, nullptr);  // the user confirms meanwhile
  auto outcome = co_await std::move(received);
  if (!(s = weak.lock())) co_return Status{};
  if (!outcome) {
    log::debug(kLog, {{"conn", conn.substr(0, 16)}, {"error", outcome.error().display()}},
               "pairing over BLE ended without verify");
    co_return Status{};
  }
  if (!*outcome) {
    log::debug(kLog, {{"conn", conn.substr(0, 16)}}, "pairing over BLE ended without a verified record");
    co_return Status{};
  }
  // A full pairing authenticates the link; the quick case below skips mark_authenticated() and the
  // wire-up notice.
  if (!quick) {
    pairing_verified_on_link(*s, conn, **outcome);
    co_return Status{};
  }
  // A quick share proves the code, not a pairing: the link is the peer's for
  // the session, and stays unauthenticated.
  s->pairing->remember_conn_peer(conn, **outcome);
  s->pairing->remember_ble_handle(**outcome, conn);
  // The last argument is true here and false for a verified pairing, which marks this listener as
  // one for a quick share.
  if (s->ble_control) s->ble_control->arm_listener(conn, **outcome, true);
  co_return Status{};
}

}  // namespace pn::core_session

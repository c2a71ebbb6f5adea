// A send riding a held BLE link: the lease on the conn's lines, the transfer
// wire over them, and the demotion of a link whose exchange went silent.
#include "wires/ble/wire_lease.hpp"

#include "domain/wire/control/session_messages.hpp"
#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "wires/ble/line_transport.hpp"
#include "wires/ble/service.hpp"

namespace pn::wires::ble {

namespace {

// The listener stops at its next wake-up; a longer wait means it is stuck.
constexpr std::chrono::milliseconds kListenerEndLimit{10'000};

// Shortens ids for log fields; substr clamps the count, so a string under 16 characters comes
// through whole.
std::string cut16(std::string_view s) { return std::string(s.substr(0, 16)); }

// A send's lines on a held link. A redialled link's reconnect proof can come
// in after the send took the link: it goes to the check it answers, not to
// the send, or the link would never be proven (and be closed for it).
class LeasedLines final : public ControlTransport {
 public:
  // The service is held weakly, so a send still in flight does not keep the BLE service alive.
  LeasedLines(ControlTransportHandle inner, std::weak_ptr<BleControlService> service, std::string conn, std::string peer)
      : inner_(std::move(inner)), service_(std::move(service)), conn_(std::move(conn)), peer_(std::move(peer)) {}
  // The message is passed on by reference, so the caller must keep it alive until this awaitable
  // has finished.
  asio::awaitable<Status> send(const ControlMessage& message) override {
    auto op = inner_->send(message);
    co_return co_await std::move(op);
  }
  // Loops until the inner transport yields an error or a message that is not a reconnect proof. A
  // caller waiting for its reply therefore never sees a proof in its place.
  asio::awaitable<Result<ControlMessage>> recv() override {
    for (;;) {
      auto op = inner_->recv();
      auto got = co_await std::move(op);
      if (!got) co_return got;
      if (const auto* proof = got->get_if<control::ReconnectProof>()) {
        // With the service gone there is no check left to feed; the proof is still swallowed and
        // the loop reads on.
        if (auto service = service_.lock()) service->verify_reconnect_proof(conn_, peer_, proof->proof);
        continue;
      }
      co_return got;
    }
  }
  bool is_ble() const override { return true; }
  bool kept_past_session() const override { return inner_->kept_past_session(); }
  void release_kept_links() override { inner_->release_kept_links(); }

 private:
  ControlTransportHandle inner_;
  std::weak_ptr<BleControlService> service_;
  std::string conn_;
  std::string peer_;
};

}  // namespace

// Runs once the last holder drops the lease. By then every weak pointer to it has expired, which
// is what lets release_reused_wire tell its own entry from one a newer send has put there.
BleWireLease::~BleWireLease() {
  if (auto service = service_.lock()) service->release_reused_wire(conn_);
}

// Records the conn as held by a send. The entry keeps the peer id and handshake needed to arm the
// listener later, but no cancel handle: an entry without cancel means "leased", one with it means
// "a listener is reading". The table has only a weak reference, so it does not prolong the lease.
std::shared_ptr<BleWireLease> BleControlService::new_wire_lease(const std::string& conn, const PostPairingEntry& from) {
  auto lease = std::make_shared<BleWireLease>(conn, weak_from_this());
  PostPairingEntry leased;
  leased.peer_id = from.peer_id;
  leased.handshake = from.handshake;
  leased.lease = lease;
  (*listeners_.lock())[conn] = std::move(leased);
  return lease;
}

// Takes the lines for a send. No table entry gives a null lease, which is not an error; a live
// lease is shared with the earlier send; an expired one is replaced; an idle listener is stopped
// first. The entry is taken out under the lock, so two sends cannot both claim the same listener.
Result<std::shared_ptr<BleWireLease>> BleControlService::lease_held_wire(const std::string& conn) {
  PostPairingEntry entry;
  {
    auto table = listeners_.lock();
    auto it = table->find(conn);
    if (it == table->end()) return std::shared_ptr<BleWireLease>{};
    if (!it->second.cancel) {
      if (auto alive = it->second.lease.lock()) return alive;
      // The lease has expired but its release has not handled the entry yet. Taking the entry here
      // makes that release find nothing of its own and leave the conn alone.
      entry = std::move(it->second);
      table->erase(it);
    } else {
      // An inbound session on the link is served by its listener: the send waits its turn.
      if (it->second.end && it->second.end->serving.load())
        return fail(ErrorKind::Transport,
                    "ble reused wire {}: post-pairing listener still active (an inbound transfer is in progress) "
                    "\u2014 send deferred",
                    conn);
      entry = std::move(it->second);
      table->erase(it);
    }
  }
  // Waiting happens after the table lock is released, since it can last up to kListenerEndLimit
  // and would hold up every other user of listeners_. An entry left by an expired lease has no
  // cancel and skips this step.
  if (entry.cancel) {
    entry.cancel->notify_all();
    if (!entry.end->wait_for(kListenerEndLimit))
      return fail(ErrorKind::Transport, "ble reused wire {}: the post-pairing listener did not stop", conn);
  }
  return new_wire_lease(conn, entry);
}

void BleControlService::release_reused_wire(const std::string& conn) {
  PostPairingEntry entry;
  {
    auto table = listeners_.lock();
    auto it = table->find(conn);
    // Another send took the conn meanwhile, or a listener reads it already.
    if (it == table->end() || it->second.cancel || !it->second.lease.expired()) return;
    // Moved out under the lock, so a second release of the same conn finds no entry and cannot arm
    // a second listener.
    entry = std::move(it->second);
    table->erase(it);
  }
  // A listener is armed only over a conn that still resolves; otherwise the entry stays removed.
  if (!raw_conn(conn)) {
    log::debug(log_targets::wire_ble, {{"conn", cut16(conn)}},
               "send released the reused BLE wire, but the link is gone or no longer authenticated \u2014 no reader "
               "re-armed");
    return;
  }
  log::debug(log_targets::wire_ble, {{"conn", cut16(conn)}, {"peer", cut16(entry.peer_id)}},
             "send released the reused BLE wire \u2014 re-arming its post-pairing reader");
  arm_listener(conn, entry.peer_id, entry.handshake);
}

// Prefers the link already held and dials only when the book has no handle for the peer or the
// handle has no raw conn. Blocks the calling thread while it redials.
Result<ControlTransportHandle> BleControlService::open_transfer_wire(const std::string& peer_id) {
  if (auto handle = book_->ble_handle_for_peer(peer_id))
    if (auto raw = raw_conn(*handle)) {
      auto lease = lease_held_wire(*handle);
      if (!lease) return fail(lease.error());
      // The lease goes into the line transport, so the hold on the conn is tied to that transport
      // and not to this function.
      return std::make_shared<LeasedLines>(line_transport(std::move(raw), std::move(*lease)), weak_from_this(), *handle,
                                           peer_id);
    }
  auto dialled = runtime_->block_on(redial_and_wait(peer_id));
  if (!dialled) return fail(dialled.error());
  // The new link may already have its own listener, so it goes through the same hand-over as a
  // held one.
  auto lease = lease_held_wire(*dialled);
  if (!lease) return fail(lease.error());
  auto raw = raw_conn(*dialled);
  // Returning here drops the lease, and its destructor runs the normal release for the conn.
  if (!raw) return fail(ErrorKind::Transport, "ble transfer reconnect {}: no live wire after connect", *dialled);
  return std::make_shared<LeasedLines>(line_transport(std::move(raw), std::move(*lease)), weak_from_this(), *dialled,
                                       peer_id);
}

bool BleControlService::handle_has_live_auth_link(const std::string& handle) {
  return is_authenticated(handle) && raw_conn(handle) != nullptr;
}

// An entry counts whether a listener or a send's lease owns it. The table guard lives to the end
// of the expression, so raw_conn runs with listeners_ locked.
bool BleControlService::handle_has_post_pairing_link(const std::string& handle) {
  return listeners_.lock()->contains(handle) && raw_conn(handle) != nullptr;
}

// A row may be filed under a key other than the peer id; it is then found by comparing its conn
// with the peer's handle. Without a handle, only the direct lookup can succeed.
std::optional<std::string> BleControlService::link_key_of(const BleLinkTable& links, const std::string& peer_id,
                                                          const std::optional<std::string>& handle) {
  if (links.row(peer_id)) return peer_id;
  if (!handle) return std::nullopt;
  for (const auto& [key, row] : links.rows())
    if (row.conn == handle) return key;
  return std::nullopt;
}

// Only marks the row; the wire itself stays up until drop_stranded_wire is called for the peer.
void BleControlService::mark_exchange_stranded(const std::string& peer_id) {
  const auto handle = book_->ble_handle_for_peer(peer_id);
  bool demoted = false;
  {
    auto role = role_.lock();
    if (!*role) return;
    if (auto key = link_key_of((*role)->links, peer_id, handle)) demoted = (*role)->links.demote(*key, "exchange-stranded");
  }
  if (demoted)
    log::debug(log_targets::wire_ble, {{"peer", cut16(peer_id)}, {"cause", "exchange-stranded"}},
               "this BLE link went silent under an exchange \u2014 the next send re-dials it");
}

void BleControlService::drop_stranded_wire(const std::string& peer_id) {
  const auto handle = book_->ble_handle_for_peer(peer_id);
  if (!handle) return;
  bool stranded = false;
  {
    auto role = role_.lock();
    if (!*role) return;
    if (auto key = link_key_of((*role)->links, peer_id, handle)) {
      const auto* row = (*role)->links.row(*key);
      // Both must hold: a link that is unproven for another cause is left alone. The text has to
      // stay equal to the one mark_exchange_stranded passes to demote.
      stranded = row->state == BleLinkState::Unproven && row->cause == "exchange-stranded";
    }
  }
  if (!stranded) return;
  // The verdict was copied out, so role_ is no longer locked while the listener and the wire are
  // taken down.
  cancel_listener(*handle);
  teardown_control_wire(*handle, true);
}

void BleControlService::tear_down_revoked_peer(const std::string& peer_id) {
  // Comes before the handle lookup, so the peer is forgotten even when it has no BLE handle and
  // there is nothing to tear down.
  forget_reconnect_peer(peer_id);
  const auto handle = book_->ble_handle_for_peer(peer_id);
  if (!handle) return;
  cancel_listener(*handle);
  teardown_control_wire(*handle, true);
}

}  // namespace pn::wires::ble

// Dialling a peer, the watchdog of a dial the radio never answers, the
// sweeper that reclaims what the radio forgot, and the end of a link.
#include <chrono>

#include "domain/crypto/encoding.hpp"
#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "wires/ble/service.hpp"

namespace pn::wires::ble {

namespace {
std::string cut16(std::string_view s) { return std::string(s.substr(0, 16)); }
}  // namespace

// Success means only that the radio took the connect request; the connect result comes later, and
// arm_dial_watchdog covers the case where none does. With `preempt` on a single-link role, live
// inbound links are ended first to make room.
Status BleControlService::dial(const std::string& target, bool preempt) {
  const Visibility vis = visibility();
  auto radio = this->radio();
  if (!radio) return fail(ErrorKind::Transport, "ble not started (no radio); set_ble_radio + start first");
  const std::string key = peer_for_conn(target);
  if (preempt) {
    // The inbound conns are copied out so that the book and the transfer check are asked without
    // the role lock held.
    std::vector<std::string> inbound;
    {
      auto role = role_.lock();
      if (*role && !(*role)->multi_link) inbound = (*role)->links.inbound_conns();
    }
    for (const auto& c : inbound)
      if (auto peer = book_->peer_for_conn(c); peer && peers_->transfer_running(*peer))
        return fail(ErrorKind::Transport, "a transfer is in progress on the inbound BLE link (preempt refused)");
  }
  std::vector<std::string> drained;
  RadioActions actions;
  {
    auto role = role_.lock();
    if (!*role) return fail(ErrorKind::Transport, "ble control plane not started (start_ble_control first)");
    BleRoleState& r = **role;
    if (preempt && !r.multi_link) {
      // This scan finishes before any row is ended, so a refusal under the single-role rule leaves
      // the inbound links as they were.
      for (const auto& [k, row] : r.links.rows())
        if (row.state == BleLinkState::Dialing || (is_live(row.state) && !row.inbound))
          return fail(ErrorKind::Transport, "a GATT role is already active (single-role rule)");
      // Keys and conns are collected first, because ending a row while looping over the rows could
      // invalidate the loop.
      std::vector<std::pair<std::string, std::string>> inbound;
      for (const auto& [k, row] : r.links.rows())
        if (row.inbound && is_live(row.state) && row.conn) inbound.emplace_back(k, *row.conn);
      for (const auto& [k, c] : inbound) {
        r.links.link_end(k, "drain-peripheral");
        drained.push_back(c);
      }
    }
    auto admitted = r.admit_dial(key);
    if (!admitted) return fail(admitted.error());
    actions = std::move(*admitted);
  }
  // The drained conns are closed with the role lock released; their rows were already ended above,
  // so no on_link_end is needed for them.
  for (const auto& c : drained) {
    disconnect_conn(c);
    drop_conn(c);
  }
  apply_radio_actions(radio, actions, vis, {});
  // A connect refused at once gives the admitted slot back; otherwise the row would stay Dialing
  // until the watchdog or the sweeper reclaimed it.
  if (auto r = radio->connect(target); !r) {
    release_peer(target);
    return r;
  }
  return {};
}

// The generation lets a caller that waited tell the dial it knew from a later one to the same
// peer. Without a role or a Dialing row the answer is {false, 0}.
std::pair<bool, std::uint64_t> BleControlService::dial_in_flight(const std::string& target) {
  const std::string key = peer_for_conn(target);
  auto role = role_.lock();
  if (!*role) return {false, 0};
  const auto* row = (*role)->links.row(key);
  if (!row || row->state != BleLinkState::Dialing) return {false, 0};
  return {true, row->generation};
}

// Call it after dial() succeeded: with no Dialing row there is nothing to watch and no task is
// started. The pairing id is captured now, so that a late timeout can fail only the pairing this
// dial was made for.
void BleControlService::arm_dial_watchdog(const std::string& target) {
  auto [in_flight, generation] = dial_in_flight(target);
  if (!in_flight) return;
  std::optional<std::string> pairing_id;
  {
    auto table = pending_pairings_.lock();
    if (auto it = table->find(peer_for_conn(target)); it != table->end()) pairing_id = it->second.pairing_id;
  }
  spawn_task(run_watchdog(weak_from_this(), clock_, std::chrono::milliseconds(timings_.dial_result_wait_ms),
                          std::chrono::milliseconds(timings_.dial_grace_ms), target, generation,
                          std::move(pairing_id)));
}

// Works in two stages: after `wait` a dial still in flight is abandoned, after a further `grace`
// its pairing is failed. With a wait of 20 s and a grace of 10 s, the row changes at 20 s and the
// pairing fails at 30 s. Only a weak pointer is held across the sleeps, so a waiting watchdog does
// not keep the service alive.
boost::asio::awaitable<void> BleControlService::run_watchdog(std::weak_ptr<BleControlService> weak,
                                                            std::shared_ptr<Clock> clock,
                                                            std::chrono::milliseconds wait,
                                                            std::chrono::milliseconds grace, std::string target,
                                                            std::uint64_t generation,
                                                            std::optional<std::string> pairing_id) {
  auto first = clock->sleep_for(wait);
  if (!co_await std::move(first)) co_return;
  bool abandoned = false;
  {
    // This strong pointer ends with the block, before the second sleep begins.
    auto self = weak.lock();
    if (!self) co_return;
    auto [in_flight, gen] = self->dial_in_flight(target);
    // A row with another generation is not the dial this watchdog was armed for and is left alone.
    if (in_flight && gen == generation) {
      log::warn(log_targets::wire_ble,
                {{"peer", cut16(target)},
                 {"timeout_s", std::to_string(wait.count() / 1000)},
                 {"grace_s", std::to_string(grace.count() / 1000)},
                 {"hold_s", std::to_string(self->timings_.dial_hold_limit_ms / 1000)}},
                "dial produced no connect result; un-wedging the role but HOLDING the scan until the adapter reports "
                "this dial's terminal — a wire that still lands inside the grace is adopted");
      self->abandon_dial(self->peer_for_conn(target));
      abandoned = true;
    }
  }
  auto second = clock->sleep_for(grace);
  if (!co_await std::move(second)) co_return;
  auto self = weak.lock();
  if (!self) co_return;
  if (pairing_id && !self->dial_in_flight(target).first) {
    std::optional<PendingBlePairing> failed;
    {
      auto table = self->pending_pairings_.lock();
      auto it = table->find(self->peer_for_conn(target));
      // The id is compared as well as the peer: a pairing registered since under the same key has
      // its own id and stays pending.
      if (it != table->end() && it->second.pairing_id == *pairing_id) {
        failed = std::move(it->second);
        table->erase(it);
      }
    }
    if (failed) {
      const PnError err(ErrorKind::Transport, "BLE dial timed out (no connect result)");
      if (failed->quick_share)
        log::warn(log_targets::wire_ble, {{"reason", "timeout"}, {"err", err.display()}},
                  "a Quick Share rendezvous dial died before its handshake started");
      // Reported after the table's lock is released, from the entry moved out above, so the
      // handler may use the table itself.
      self->pending_failed(failed->pairing_id, err);
    }
  }
  // Enrollment hears of the end only if this watchdog abandoned the dial and no newer dial to the
  // target is under way.
  if (abandoned && !self->dial_in_flight(target).first)
    if (auto enroll = self->lines_.handler<EnrollmentHandler>()) enroll->enrollment_dial_ended(target);
}

// Gives up a dial without claiming that the radio has finished with it. A Dialing row becomes
// Abandoned and the scan stays held; a key with no row, or one already Abandoned, is ended and the
// radio gets its idle actions.
void BleControlService::abandon_dial(const std::string& key) {
  // These are read before the role lock is taken, so their lookups do not run under it.
  const Visibility vis = visibility();
  auto radio = this->radio();
  const auto beacon = beacon_payload();
  std::optional<std::uint64_t> turn;
  {
    auto role = role_.lock();
    if (!radio || !*role) return;
    BleRoleState& r = **role;
    // A live inbound link must not be ended by a failed outbound dial, and a dial already on hold
    // needs no second abandon.
    if (r.links.inbound_live(key) || r.links.holds_dial(key)) return;
    if (r.links.state_of(key) == BleLinkState::Dialing) {
      r.links.transition(key, BleLinkState::Abandoned, RowFields{r.links.now_ms(), std::nullopt, 0, false}, "abandon");
      // Returning without a radio step is what keeps the scan held. The hold ends through
      // release_hold, either in release_peer or, past the limit, in sweep_once.
      return;
    }
    if (!r.links.state_of(key) || r.links.state_of(key) == BleLinkState::Abandoned) r.links.end(key, "abandon-no-dial");
    // The step is worked out from the role's state under its lock, but its turn is run only after
    // the unlock.
    turn = queue_radio_step(r, radio, r.idle_radio_actions(r.links.is_busy()), vis, beacon);
  }
  if (turn) run_radio_turn(*turn);
}

// The stop flag is tested on both sides of the nap, since it may be set while the task sleeps. The
// strong pointer lives for one round only, so the service can end between sweeps.
boost::asio::awaitable<void> BleControlService::run_sweeper(std::weak_ptr<BleControlService> weak,
                                                           std::shared_ptr<Clock> clock,
                                                           std::chrono::milliseconds period,
                                                           std::shared_ptr<std::atomic<bool>> stop) {
  for (;;) {
    if (stop->load()) co_return;
    auto nap = clock->sleep_for(period);
    if (!co_await std::move(nap)) co_return;
    if (stop->load()) co_return;
    auto self = weak.lock();
    if (!self) co_return;
    self->sweep_once();
  }
}

// Makes four passes: stale dials, overdue scan holds, old unauthenticated links, and links the
// radio no longer has. Rows are picked under the role lock and handled after it is released,
// because abandon_dial and on_link_lost take that lock again.
void BleControlService::sweep_once() {
  std::vector<std::string> stale;
  std::vector<std::pair<std::string, std::string>> unauthenticated;
  std::vector<std::string> stuck;
  {
    auto role = role_.lock();
    if (!*role) return;
    const std::int64_t now = (*role)->links.now_ms();
    for (const auto& [k, row] : (*role)->links.rows()) {
      // The limits are inclusive: with stale_dial_ms at 30000, a dial entered at 1000 is stale
      // from 31000 on.
      if (row.state == BleLinkState::Dialing && now - row.entered_ms >= timings_.stale_dial_ms) stale.push_back(k);
      // Age alone makes a link a candidate here; whether it is authenticated is asked later,
      // outside the lock.
      if (is_live(row.state) && row.conn && now - row.entered_ms >= timings_.unauthenticated_link_ms)
        unauthenticated.emplace_back(k, *row.conn);
      // The hold is timed from its own start and not from the row's entry into its state.
      if (row.dial_hold && now - *row.dial_hold >= timings_.dial_hold_limit_ms) stuck.push_back(k);
    }
  }
  for (const auto& k : stale) {
    log::warn(log_targets::wire_ble, {{"peer", cut16(k)}, {"max_age_ms", std::to_string(timings_.stale_dial_ms)}},
              "stale BLE dial swept (no connect result); reclaiming the per-peer slot, holding the scan until the "
              "adapter reports");
    abandon_dial(k);
  }
  for (const auto& k : stuck) {
    log::warn(log_targets::wire_ble,
              {{"peer", cut16(k)}, {"hold_s", std::to_string(timings_.dial_hold_limit_ms / 1000)}},
              "BLE adapter never reported a terminal for an abandoned dial; force-releasing its scan hold");
    const Visibility vis = visibility();
    auto radio = this->radio();
    const auto beacon = beacon_payload();
    std::optional<std::uint64_t> turn;
    {
      auto role = role_.lock();
      if (!*role) continue;
      // False means the hold was lifted since the rows were read, so there is no scan to resume on
      // its account.
      if ((*role)->links.release_hold(k))
        turn = queue_radio_step(**role, radio, (*role)->idle_radio_actions((*role)->links.is_busy()), vis, beacon);
    }
    if (turn) run_radio_turn(*turn);
  }
  const auto enroll = lines_.handler<EnrollmentHandler>();
  for (const auto& [k, conn] : unauthenticated) {
    // A link is spared when it is authenticated, when the book knows its peer, or when an
    // enrollment is running on it, which may take longer than the limit.
    if (is_authenticated(conn) || book_->peer_for_conn(conn) || (enroll && enroll->enrollment_on_conn(conn))) continue;
    log::warn(log_targets::wire_ble, {{"peer", cut16(k)}, {"ttl_ms", std::to_string(timings_.unauthenticated_link_ms)}},
              "unauthenticated peer:null BLE link swept past TTL; reclaiming the zombie slot");
    disconnect_conn(conn);
    // Cleanup is run directly and does not wait for the radio to report the disconnect.
    on_link_lost(conn);
  }
  std::vector<std::pair<std::string, std::string>> live;
  {
    // The rows are read again because the passes above may have ended some. They are read before
    // the radio is asked for its links, so a link that comes up in between is missing from `live`
    // and cannot be reclaimed by mistake.
    auto role = role_.lock();
    if (!*role) return;
    for (const auto& [k, row] : (*role)->links.rows())
      if (is_live(row.state) && row.conn) live.emplace_back(k, *row.conn);
  }
  auto radio = this->radio();
  if (!radio) return;
  auto held = radio->live_link_ids();
  // No answer ends the sweep with nothing reclaimed. An answer that is an empty list is different:
  // then each row in `live` is reclaimed.
  if (!held) return;
  for (const auto& [k, conn] : live) {
    if (std::find(held->begin(), held->end(), conn) != held->end()) continue;
    log::warn(log_targets::wire_ble, {{"peer", cut16(k)}, {"conn", cut16(conn)}},
              "the radio no longer holds this link's conn; reclaiming the row its missing Drop left behind");
    disconnect_conn(conn);
    on_link_lost(conn);
  }
}

// Rows are matched by conn and not by peer, so a late end of an old conn leaves the peer's newer
// link alone. When no row matches, the idle step is still queued.
void BleControlService::on_link_end(const std::string& conn) {
  const Visibility vis = visibility();
  auto radio = this->radio();
  const auto beacon = beacon_payload();
  std::optional<std::uint64_t> turn;
  {
    auto role = role_.lock();
    if (!radio || !*role) return;
    BleRoleState& r = **role;
    std::vector<std::string> keys;
    for (const auto& [k, row] : r.links.rows())
      if (is_live(row.state) && row.conn == conn) keys.push_back(k);
    for (const auto& k : keys) r.links.link_end(k, "link-end");
    turn = queue_radio_step(r, radio, r.idle_radio_actions(r.links.is_busy()), vis, beacon);
  }
  if (turn) run_radio_turn(*turn);
}

// Frees whatever an outbound dial to the peer still occupies, then lets the radio go back to its
// idle actions.
void BleControlService::release_peer(const std::string& peer) {
  const std::string key = peer_for_conn(peer);
  const Visibility vis = visibility();
  auto radio = this->radio();
  const auto beacon = beacon_payload();
  std::optional<std::uint64_t> turn;
  {
    auto role = role_.lock();
    if (!radio || !*role) return;
    BleRoleState& r = **role;
    RadioActions actions;
    // The hold is tried first: for an abandoned dial, this call is the terminal the scan was
    // waiting for.
    if (r.links.release_hold(key)) {
      actions = r.idle_radio_actions(r.links.is_busy());
    } else if (r.links.inbound_live(key)) {
      // The same peer has connected inbound meanwhile; its link outlives the failed dial.
      return;
    } else if (!r.links.state_of(key)) {
      actions = r.idle_radio_actions(r.links.is_busy());
    } else {
      r.links.end(key, "remove-peer");
      actions = r.idle_radio_actions(r.links.is_busy());
    }
    turn = queue_radio_step(r, radio, std::move(actions), vis, beacon);
  }
  if (turn) run_radio_turn(*turn);
}

void BleControlService::disconnect_conn(const std::string& conn) {
  // The result is dropped on purpose: the callers go on with their own cleanup whether or not the
  // radio still knew the conn.
  if (auto radio = this->radio()) (void)radio->disconnect(conn);
}

// Removes the conn from the table and the router but leaves the role's row, which the caller has
// to end, as dial() and teardown_control_wire do.
void BleControlService::drop_conn(const std::string& conn) {
  forget_conn(conn);
  auto p = plane();
  if (!p) return;
  // Holds the reference past the unlock, so that if it is the last one the conn is destroyed
  // outside the table's lock.
  std::shared_ptr<BleRawConn> gone;
  {
    auto raws = conns_->lock();
    if (auto it = raws->find(conn); it != raws->end()) {
      gone = std::move(it->second);
      raws->erase(it);
    }
  }
  p->router->remove(conn);
}

void BleControlService::teardown_control_wire(const std::string& conn, bool force) {
  // A running transfer wins even over `force`: the wire and its row both stay.
  if (auto peer = book_->peer_for_conn(conn); peer && peers_->transfer_running(*peer)) {
    log::warn(log_targets::wire_ble, {{"conn", cut16(conn)}},
              "BLE control wire teardown SPARED: an accepted transfer is running on it (d-0c9olg)");
    return;
  }
  // Must be read before drop_conn, which removes the raw conn. Without `force`, a second teardown
  // of the same conn then ends no link.
  const bool had_raw = has_conn(conn);
  disconnect_conn(conn);
  drop_conn(conn);
  if (force || had_raw) on_link_end(conn);
}

void BleControlService::on_link_lost(const std::string& conn) {
  on_link_end(conn);
  // Looked up while the conn is still known, ahead of forget_conn.
  const auto peer = book_->peer_for_ble_handle(conn);
  forget_conn(conn);
  if (auto p = plane()) {
    {
      auto raws = conns_->lock();
      raws->erase(conn);
    }
    p->router->remove(conn);
  }
  // With no known peer, the conn id stands in for the peer id.
  host_->control_wire_down(peer.value_or(conn));
  const auto token = host_->peer_ble_token(conn);
  // A known peer is redialled unless its token says this side yields the dial; a peer without a
  // token is redialled too.
  if (peer && !(token && yields_dial(*token))) kick_peer(*peer);
}

void BleControlService::on_dial_failed(const std::string& conn) {
  // The slot is freed before the handlers below hear of the failure, so one that dials again does
  // not meet the old row.
  release_peer(conn);
  if (auto enroll = lines_.handler<EnrollmentHandler>()) enroll->enrollment_dial_ended(conn);
  if (auto pending = take_pending_pairing(peer_for_conn(conn)))
    pending_failed(pending->pairing_id, PnError(ErrorKind::Transport, "BLE dial failed before the handshake started"));
  if (auto quick = lines_.handler<QuickShareHandler>()) quick->dial_failed(conn);
  std::shared_ptr<Waiter> waiter;
  (void)waiter;
}

}  // namespace pn::wires::ble

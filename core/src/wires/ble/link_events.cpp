// A link the radio reports connected: kept or refused, recorded in the link
// table, registered with the router, greeted with "mtu-adv" and "seal-salt",
// and handed to the flow that waits for it. And the connect waiters.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>

#include "domain/crypto/encoding.hpp"
#include "domain/wire/control/session_messages.hpp"
#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "wires/ble/service.hpp"

namespace pn::wires::ble {

namespace {
}  // namespace

Status BleControlService::resolve_cross_connect(BleRoleState& role, const std::string& peer_handle,
                                                const std::string& conn,
                                                const std::optional<std::pair<std::string, std::string>>& record,
                                                std::optional<std::string>& aborted) {
  const std::string key = peer_for_conn(peer_handle);
  const std::size_t cap = role.link_cap();
  if (!record) return role.links.admit_inbound(key, conn, cap);
  const auto& [own, peer_token] = *record;
  // This device's own attempt at the peer: a dial under way, or its link
  // that came up first. A radio hears a central only at its first write, so
  // two dials released in one instant both come up before either side hears
  // the other's link: the same tie-break keeps one of the two.
  std::optional<std::string> dial_key;
  bool own_link_up = false;
  for (const auto& [k, row] : role.links.rows()) {
    const bool own_live = is_live(row.state) && !row.inbound;
    if (row.state != BleLinkState::Dialing && !own_live) continue;
    if (k == key || host_->peer_ble_token(k) == peer_token) {
      dial_key = k;
      own_link_up = own_live;
      break;
    }
  }
  if (!dial_key) return role.links.admit_inbound(key, conn, cap);
  std::optional<std::string> own_conn;
  if (own_link_up) {
    own_conn = role.links.row(*dial_key)->conn;
  } else {
    role.links.sweep_reused_conn(key, conn);
    if (role.links.state_of(*dial_key) != BleLinkState::Dialing) return role.links.admit_inbound(key, conn, cap);
  }
  // Byte order over the shorter length, then the longer is greater.
  if (own > peer_token) {
    role.links.end(*dial_key, "cross-connect-abort");
    role.links.bind_up(key, conn, "inbound-tiebreak");
    aborted = own_conn.value_or(*dial_key);
    return {};
  }
  return fail(ErrorKind::Transport, "our own dial to this peer won the cross-connect tie-break");
}

// A link the peer dialled may take an idle link's slot while this device is
// dialled for what it shows: a quick-share code, or an open enrollment offer
// (whose joiners dial in one after another, while the links the first joiner
// brought can fill the slot). A joiner is a device this one does not know
// yet: a known peer's redial waits for a free slot, or it and the joiner
// would take the slot from each other, each time losing the other's line.
bool BleControlService::second_chance_for_inbound(const std::string& peer_handle) {
  if (!no_link_slot_left()) return false;
  if (advertised_token()) return true;
  auto enroll = lines_.handler<EnrollmentHandler>();
  return enroll && enroll->offering_over_ble() && !book_->peer_for_conn(peer_handle);
}

void BleControlService::handle_link_event(const std::string& conn, const std::string& peer_handle, bool central,
                                          std::uint16_t mtu) {
  const std::string key = peer_for_conn(peer_handle);
  bool reported_again = false;
  if (central && has_conn(conn)) {
    auto role = role_.lock();
    reported_again = !(*role && (*role)->links.inbound_live(key));
  }
  if (!reported_again) {
    std::optional<std::pair<std::string, std::string>> record;
    if (!central) {
      auto dk = peers_->device_key();
      auto peer_token = host_->peer_ble_token(peer_handle);
      if (dk && peer_token) record.emplace(encoding::to_hex(visible_tag(*dk)), *peer_token);
    }
    RadioActions actions;
    std::optional<PnError> refused;
    std::optional<std::string> aborted;
    {
      auto role = role_.lock();
      if (*role) {
        BleRoleState& r = **role;
        if (!central) {
          if (auto ok = resolve_cross_connect(r, peer_handle, conn, record, aborted); ok)
            actions = r.resume_scan_actions(r.links.is_busy());
          else
            refused = ok.error();
        } else {
          r.links.sweep_reused_conn(key, conn);
          if (r.links.inbound_live(key)) {
            refused = PnError(ErrorKind::Transport,
                              "our dial lost the cross-connect tie-break; a second link to this peer is redundant");
          } else {
            if (const auto* row = r.links.row(key); row && is_live(row->state)) r.links.end(key, "reconnected");
            r.links.transition(key, BleLinkState::Up, RowFields{std::nullopt, conn, 0, false}, "connected");
            if (!r.multi_link && r.advertising) {
              r.advertising = false;
              actions.push_back(RadioAction::StopAdvertising);
            }
            auto more = r.resume_scan_actions(r.links.is_busy());
            actions.insert(actions.end(), more.begin(), more.end());
          }
        }
      }
    }
    if (aborted) {
      // Whatever read the aborted link's lines goes with it.
      cancel_listener(*aborted);
      disconnect_conn(*aborted);
    }
    if (refused && !central && second_chance_for_inbound(peer_handle)) {
      auto quick = lines_.handler<QuickShareHandler>();
      const auto quick_peers = quick ? quick->session_peers() : std::vector<std::string>{};
      if (make_room_for_dial(peer_handle, "this device is showing", quick_peers)) {
        auto role = role_.lock();
        std::optional<std::string> ignored;
        if (*role && resolve_cross_connect(**role, peer_handle, conn, record, ignored)) {
          actions = (*role)->resume_scan_actions((*role)->links.is_busy());
          refused.reset();
        }
      }
    }
    if (refused) {
      log::warn(log_targets::wire_ble,
                {{"conn", conn.substr(0, 8)},
                 {"peer", peer_handle.substr(0, 8)},
                 {"role", central ? "central" : "peripheral"},
                 {"err", refused->display()}},
                "REFUSING a BLE link and asking the radio to drop it");
      if (!central) {
        if (auto radio = this->radio()) (void)radio->release_peripheral(conn);
      } else {
        disconnect_conn(conn);
      }
      return;
    }
    forget_conn(conn);
    if (!actions.empty()) apply_radio_actions(radio(), actions, visibility(), beacon_payload());
  }

  // Registration; a conn the router cannot take stays in the table unregistered.
  std::shared_ptr<BleRawConn> raw;
  if (auto p = plane()) {
    if (auto made = p->router->register_conn(conn, mtu)) {
      raw = *made;
      std::shared_ptr<BleRawConn> old;
      auto raws = conns_->lock();
      old = std::exchange((*raws)[conn], raw);
    }
  }
  if (raw) {
    (void)raw->send_message(ControlMessage(control::MtuAdv{mtu}));
    if (auto salt = host_->seal_salt_advert(key)) (void)raw->send_message(*salt);
  }
  if (!central) {
    // The peer dialled: its lines are read for the link's life.
    arm_listener(conn, key, true);
    return;
  }
  hand_over_dialled(conn, peer_handle, key);
}

void BleControlService::hand_over_dialled(const std::string& conn, const std::string& peer_handle,
                                          const std::string& key) {
  // Whoever waits for the link takes it: an enrollment, a pending pairing,
  // a typed quick code, then a reconnect's waiter.
  if (auto enroll = lines_.handler<EnrollmentHandler>(); enroll && enroll->enrollment_link_up(peer_handle, conn)) return;
  if (auto pending = take_pending_pairing(peer_handle)) {
    pending_link_up(pending->pairing_id, conn);
    return;
  }
  if (auto quick = lines_.handler<QuickShareHandler>(); quick && quick->claim_pending_code(peer_handle, conn)) return;
  // A redial names the peer; the radio names the address it dialled. The
  // waiter is found under the peer, or under the peer whose remembered dial
  // address this is.
  std::string waited = key;
  std::shared_ptr<Waiter> waiter;
  {
    auto table = waiters_.lock();
    if (auto it = table->find(key); it != table->end()) waiter = it->second;
  }
  const auto dialled_for = dialed_peer(peer_handle);
  if (!waiter && dialled_for) {
    auto table = waiters_.lock();
    if (auto it = table->find(*dialled_for); it != table->end()) waiter = it->second;
  }
  if (!waiter && !dialled_for) return;
  if (dialled_for) waited = *dialled_for;
  if (waited != key || waiter) book_->remember_link(peer_handle, waited, conn);
  // A paired peer's link is proven before anything rides it.
  if (dialled_for && peers_->pairing_key(waited)) {
    arm_listener(conn, waited, false);
    open_reconnect_challenge(conn, waited);
  } else if (dialled_for) {
    // A device of this account proves itself by its certificate.
    if (auto cert = lines_.handler<CertLinkHandler>()) cert->dialed_link_up(conn, waited);
  }
  if (!waiter) return;
  *waiter->conn.lock() = conn;
  waiter->fired.store(true);
  waiter->woken->notify_all();
}

boost::asio::awaitable<Result<std::string>> BleControlService::redial_and_wait(std::string peer_id) {
  if (auto handle = book_->ble_handle_for_peer(peer_id); handle && has_conn(*handle)) co_return *handle;
  const std::optional<std::string> address = peer_entry(peer_id);
  if (address) record_dialed(peer_id, *address);
  if (!address)
    co_return fail(ErrorKind::Transport,
                   "ble transfer reconnect to {}: no known BLE transport address to dial (peer not sighted since "
                   "pairing)",
                   peer_id);
  auto waiter = std::make_shared<Waiter>();
  const auto ticket = waiter->woken->arm();
  (*waiters_.lock())[peer_id] = waiter;
  if (auto dialled = dial(*address, false); !dialled) {
    auto table = waiters_.lock();
    if (auto it = table->find(peer_id); it != table->end() && it->second == waiter) table->erase(it);
    co_return fail(dialled.error());
  }
  arm_dial_watchdog(*address);
  const auto [in_flight, generation] = dial_in_flight(*address);

  using namespace boost::asio::experimental::awaitable_operators;
  std::shared_ptr<Clock> clock = clock_;
  auto woken = waiter->woken->wait(ticket);
  auto limit = clock->sleep_for(std::chrono::milliseconds(timings_.reconnect_wait_ms));
  auto raced = co_await (std::move(woken) || std::move(limit));
  waiters_.lock()->erase(peer_id);
  if (!waiter->fired.load()) {
    (void)raced;
    if (in_flight) {
      auto now = dial_in_flight(*address);
      if (now.first && now.second == generation) release_peer(*address);
    }
    co_return fail(ErrorKind::Transport, "ble transfer reconnect to {} timed out", peer_id);
  }
  auto stored = *waiter->conn.lock();
  if (!stored) co_return fail(ErrorKind::Transport, "ble reconnect: connected event carried no conn id");
  co_return *stored;
}

}  // namespace pn::wires::ble

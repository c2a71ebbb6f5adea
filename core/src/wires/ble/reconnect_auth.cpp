// Reconnect authentication of a BLE link between paired devices, and the
// register of authenticated conns every BLE handshake writes to.
#include "wires/ble/reconnect_auth.hpp"

#include <algorithm>

#include "domain/crypto/encoding.hpp"
#include "domain/panic.hpp"
#include "domain/wire/control/session_messages.hpp"
#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "wires/ble/service.hpp"

namespace pn::wires::ble {

namespace {
std::string cut16(std::string_view s) { return std::string(s.substr(0, 16)); }
}  // namespace

bool BleControlService::conn_live(const std::string& conn) {
  auto p = plane();
  if (!p) return false;
  if (p->router->has(conn)) return true;
  return conns_->lock()->contains(conn);
}

void BleControlService::open_reconnect_challenge(const std::string& conn, const std::string& peer_id) {
  auto raw = raw_conn(conn);
  if (!raw) return;
  auto key = peers_->pairing_key(peer_id);
  if (!key) return;
  auto own = peers_->own_device_id();
  if (!own) return;
  std::array<std::uint8_t, 16> challenge{};
  if (!crypto::fill_random(challenge)) panic("OS CSPRNG must be available");
  {
    auto table = challenges_.lock();
    if (table->size() >= kReconnectChallengeCap && !table->contains(conn)) {
      std::erase_if(*table, [&](const auto& entry) { return !conn_live(entry.first); });
      if (table->size() >= kReconnectChallengeCap) {
        log::warn(log_targets::wire_ble, {{"conn", cut16(conn)}, {"cap", std::to_string(kReconnectChallengeCap)}},
                  "no room for another reconnect challenge; the link stays unauthenticated");
        return;
      }
    }
    (*table)[conn] = challenge;
  }
  control::ReconnectChallenge line{encoding::to_hex(challenge), *own,
                                   encoding::to_hex(opener_proof(*key, *own, challenge))};
  log::info(log_targets::wire_ble, {{"conn", cut16(conn)}, {"peer", cut16(peer_id)}}, "reconnect challenge opened");
  (void)raw->send_message(ControlMessage(std::move(line)));
  spawn_task(watch_reconnect_proof(weak_from_this(), clock_, conn, peer_id, challenge, timings_.handshake_budget_ms));
}

// A device that advertises a paired peer's public tag is dialled like the
// peer, but cannot prove the pairing: its link would hold the slot (and the
// peer's dial address) for good. Past the handshake budget it is closed and
// its address is not the peer's for a while, so the peer itself is dialled.
boost::asio::awaitable<void> BleControlService::watch_reconnect_proof(std::weak_ptr<BleControlService> weak,
                                                                     std::shared_ptr<Clock> clock, std::string conn,
                                                                     std::string peer_id,
                                                                     std::array<std::uint8_t, 16> challenge,
                                                                     std::int64_t budget_ms) {
  auto nap = clock->sleep_for(std::chrono::milliseconds(budget_ms));
  if (!co_await std::move(nap)) co_return;
  auto self = weak.lock();
  if (!self) co_return;
  {
    auto table = self->challenges_.lock();
    auto it = table->find(conn);
    // Verified (the entry went), forgotten, or a newer challenge on a new link.
    if (it == table->end() || it->second != challenge) co_return;
    table->erase(it);
  }
  if (self->pairing_proven(conn)) co_return;
  const std::int64_t until = clock->monotonic_ms() + self->timings_.unproven_address_backoff_ms;
  {
    auto rows = self->reconnect_peers_.lock();
    auto& row = (*rows)[peer_id];
    row.shunned = std::make_pair(conn, until);
    if (row.dial_address == conn) row.dial_address.reset();
  }
  log::warn(log_targets::wire_ble,
            {{"conn", cut16(conn)}, {"peer", cut16(peer_id)}, {"budget_ms", std::to_string(budget_ms)}},
            "a reconnect proof did not verify within the handshake budget — closing the link and leaving its "
            "address alone for a while");
  self->cancel_listener(conn);
  self->teardown_control_wire(conn, true);
  // The peer is dialled again where it is sighted next.
  self->kick_peer(peer_id);
}

Status BleControlService::answer_reconnect_challenge(const std::string& conn,
                                                     const control::ReconnectChallenge& challenge) {
  auto bytes = decode_challenge(challenge.challenge);
  if (!bytes) return {};
  auto key = peers_->pairing_key(challenge.claimed_device_id);
  const bool proven = key && opener_proven(*key, challenge.claimed_device_id, *bytes, challenge.opener_proof);
  if (!proven) {
    if (auto raw = raw_conn(conn)) (void)raw->send_message(ControlMessage(control::UnknownPeer{""}));
    return fail(ErrorKind::Protocol,
                "reconnect-challenge from a peer with no proven pairing record \u2014 sent unknown-peer NACK");
  }
  const std::string& peer = challenge.claimed_device_id;
  book_->remember_conn_peer(conn, peer);
  host_->seed_seal_salt(peer, *bytes);
  // The opener proved the pairing key here: the link is the peer's, proven,
  // as its page shows it; only the opener's check registers the conn.
  bind_authenticated_row(conn);
  if (auto raw = raw_conn(conn)) {
    (void)raw->send_message(ControlMessage(control::ReconnectProof{encoding::to_hex(answer_proof(*key, *bytes))}));
    if (auto pair_state = lines_.handler<PairStateHandler>()) pair_state->start_pair_state(peer, raw, false);
  }
  log::info(log_targets::wire_ble, {{"conn", cut16(conn)}, {"peer", cut16(peer)}}, "reconnect challenge answered");
  return {};
}

void BleControlService::verify_reconnect_proof(const std::string& conn, const std::string& peer_id,
                                               std::string_view proof) {
  std::optional<std::array<std::uint8_t, 16>> challenge;
  {
    auto table = challenges_.lock();
    if (auto it = table->find(conn); it != table->end()) challenge = it->second;
  }
  if (!challenge) return;
  auto key = peers_->pairing_key(peer_id);
  if (!key) return;
  if (!proof_matches(answer_proof(*key, *challenge), proof)) return;
  mark_authenticated(conn, std::nullopt, true);
  host_->seed_seal_salt(peer_id, *challenge);
  challenges_.lock()->erase(conn);
  note_peer_authenticated(peer_id);
  log::info(log_targets::wire_ble, {{"conn", cut16(conn)}, {"peer", cut16(peer_id)}},
            "reconnect proof verified; the link is authenticated");
  auto raw = raw_conn(conn);
  if (!raw) return;
  // A mirror engine that takes the link reads it from now on.
  if (host_->install_mirror_wire(peer_id, raw)) cancel_listener(conn);
  if (auto pair_state = lines_.handler<PairStateHandler>()) pair_state->start_pair_state(peer_id, raw, true);
}

void BleControlService::mark_authenticated(const std::string& conn, std::optional<std::string> friend_account,
                                           bool pairing_proven) {
  {
    auto ring = authenticated_.lock();
    auto it = std::find_if(ring->begin(), ring->end(), [&](const AuthenticatedConn& e) { return e.conn == conn; });
    if (it != ring->end()) {
      it->pairing_proven = it->pairing_proven || pairing_proven;
      if (!it->friend_account && friend_account) it->friend_account = std::move(friend_account);
    } else {
      if (ring->size() >= kAuthenticatedConnCap) {
        std::erase_if(*ring, [&](const AuthenticatedConn& e) { return !conn_live(e.conn); });
        if (ring->size() >= kAuthenticatedConnCap) return;
      }
      ring->push_back(AuthenticatedConn{conn, std::move(friend_account), pairing_proven});
    }
  }
  bind_authenticated_row(conn);
}

void BleControlService::bind_authenticated_row(const std::string& conn) {
  const std::string peer = peer_for_conn(conn);
  auto role = role_.lock();
  if (!*role) return;
  BleLinkTable& links = (*role)->links;
  std::optional<std::string> found;
  for (const auto& [k, row] : links.rows())
    if (row.conn == conn && is_live(row.state)) {
      found = k;
      break;
    }
  if (!found) return;
  const BleLinkRow row = *links.row(*found);
  const RowFields fields{row.dial_hold, row.conn, row.generation, row.inbound};
  const auto peer_state = links.state_of(peer);
  if (*found == conn && peer != conn && (!peer_state || *peer_state == BleLinkState::Abandoned)) {
    links.end(conn, "bridged");
    links.transition(peer, BleLinkState::UpAuth, fields, "authenticated");
    return;
  }
  links.transition(*found, BleLinkState::UpAuth, fields, "authenticated");
}

bool BleControlService::is_authenticated(const std::string& conn) {
  auto ring = authenticated_.lock();
  return std::any_of(ring->begin(), ring->end(), [&](const AuthenticatedConn& e) { return e.conn == conn; });
}

bool BleControlService::pairing_proven(const std::string& conn) {
  auto ring = authenticated_.lock();
  return std::any_of(ring->begin(), ring->end(),
                     [&](const AuthenticatedConn& e) { return e.conn == conn && e.pairing_proven; });
}

std::optional<std::string> BleControlService::authenticated_peer(const std::string& conn) {
  auto ring = authenticated_.lock();
  for (const auto& e : *ring)
    if (e.conn == conn) return e.friend_account;
  return std::nullopt;
}

std::vector<AuthenticatedConn> BleControlService::authenticated_conns() { return *authenticated_.lock(); }

bool BleControlService::has_pending_challenge(const std::string& conn) { return challenges_.lock()->contains(conn); }

void BleControlService::forget_conn(const std::string& conn) {
  std::erase_if(*authenticated_.lock(), [&](const AuthenticatedConn& e) { return e.conn == conn; });
  challenges_.lock()->erase(conn);
  friend_dials_served_.forget(conn);
}

}  // namespace pn::wires::ble

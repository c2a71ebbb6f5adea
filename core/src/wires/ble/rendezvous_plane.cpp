// The quick-share rendezvous on the plane: the token on the air and off it,
// the seeking side's target and its recognition among the sightings, the
// back-off of refused dials, and freeing a link slot for a rendezvous dial.
#include <fmt/format.h>

#include <algorithm>
#include <tuple>

#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "wires/ble/service.hpp"

namespace pn::wires::ble {

namespace {
std::string cut16(std::string_view s) { return std::string(s.substr(0, 16)); }
}  // namespace

Status BleControlService::start_advert(const RendezvousToken& token) {
  if (can_advertise() && is_advertising_up() != true)
    return fail(ErrorKind::BluetoothAdvertiserStuck,
                "this device's Bluetooth advertiser is not on the air, so a quick-share rendezvous token would reach "
                "nothing — the app restarted its own advertiser and the system refused every attempt");
  auto radio = this->radio();
  if (!radio) return fail(ErrorKind::Transport, "ble radio not registered (set_ble_radio first)");
  {
    auto r = rendezvous_.lock();
    r->advertising = true;
    r->advertised_token = token;
  }
  const auto payload = beacon_payload();
  if (auto stopped = radio->stop_advertising(); !stopped)
    log::warn(log_targets::wire_ble, {{"error", stopped.error().display()}},
              "the radio refused to stop the previous advert — the rendezvous start below may land on an adapter "
              "still holding the old payload");
  if (auto started = radio->start_advertising(payload); !started) {
    stop_advert();
    return started;
  }
  log::debug(log_targets::wire_ble, "quick-share rendezvous token is on the air");
  return {};
}

void BleControlService::stop_advert() {
  {
    auto r = rendezvous_.lock();
    if (!r->advertising) return;
    r->advertising = false;
  }
  auto radio = this->radio();
  if (!radio) return;
  const auto payload = beacon_payload();
  if (auto stopped = radio->stop_advertising(); !stopped)
    log::warn(log_targets::wire_ble, {{"error", stopped.error().display()}},
              "the radio refused to take the rendezvous token off the air — a spent code may still be advertised");
  if (visibility() == Visibility::Off) return;
  if (auto started = radio->start_advertising(payload); !started)
    log::warn(log_targets::wire_ble, {{"error", started.error().display()}},
              "the identity beacon did not go back on the air after the rendezvous — this device is discoverable by "
              "nothing until something advertises again");
}

std::optional<RendezvousToken> BleControlService::advertised_token() {
  auto r = rendezvous_.lock();
  return r->advertising ? std::optional(r->advertised_token) : std::nullopt;
}

void BleControlService::retry_advert(const RendezvousToken& token) {
  if (auto radio = this->radio()) (void)radio->start_advertising(std::vector<std::uint8_t>(token.begin(), token.end()));
}

std::uint64_t BleControlService::arm_target(RendezvousTarget target) {
  std::optional<RendezvousTarget> old;
  auto r = rendezvous_.lock();
  target.arming = ++r->armings;
  old = std::exchange(r->target, std::move(target));
  r->backoff.reset();
  return r->armings;
}

std::optional<RendezvousTarget> BleControlService::take_target(std::optional<RendezvousToken> token) {
  auto r = rendezvous_.lock();
  if (!r->target || (token && r->target->token != *token)) return std::nullopt;
  return std::exchange(r->target, std::nullopt);
}

std::optional<RendezvousTarget> BleControlService::take_armed(std::uint64_t arming) {
  auto r = rendezvous_.lock();
  if (!r->target || r->target->arming != arming) return std::nullopt;
  return std::exchange(r->target, std::nullopt);
}

bool BleControlService::target_armed(const RendezvousToken& token) {
  auto r = rendezvous_.lock();
  return r->target && r->target->token == token;
}

bool BleControlService::rendezvous_sighting(const std::string& conn, const RendezvousToken& token) {
  std::pair<SightingVerdict, std::optional<RendezvousTarget>> verdict;
  {
    auto r = rendezvous_.lock();
    // This device's own token, heard back.
    if (r->advertising && r->advertised_token == token) return true;
    verdict = match_sighting(*r, conn, token, clock_->unix_now_ms(), clock_->monotonic_ms());
  }
  switch (verdict.first) {
    case SightingVerdict::Ordinary: return false;
    case SightingVerdict::BackingOff:
      log::debug(log_targets::wire_ble, {{"conn", cut16(conn)}},
                 "quick-share rendezvous token sighted — still backing off the last refused dial to it");
      return true;
    case SightingVerdict::Dial: break;
  }
  log::debug(log_targets::wire_ble, {{"conn", cut16(conn)}}, "quick-share rendezvous token sighted — dialing");
  auto job = verdict.second->job;
  if (job) job->sighted(conn, std::move(*verdict.second));
  return true;
}

void BleControlService::record_refused_dial(const std::string& address, std::optional<RendezvousTarget> target) {
  std::uint32_t count = 0;
  {
    auto r = rendezvous_.lock();
    if (target && clock_->unix_now_ms() < target->deadline_unix_ms && !r->target) r->target = std::move(*target);
    count = record_refusal(*r, address, clock_->monotonic_ms());
  }
  const std::int64_t wait = refusal_wait_s(count);
  if (count == 1)
    log::debug(log_targets::wire_ble, {{"conn", cut16(address)}},
               "quick-share rendezvous dial refused — waiting {}s before the next one", wait);
  else
    log::warn(log_targets::wire_ble, {{"conn", cut16(address)}, {"refusals", std::to_string(count)}},
              "the radio refused this quick-share rendezvous dial again — waiting {}s before the next one", wait);
}

bool BleControlService::no_link_slot_left() {
  auto role = role_.lock();
  return *role && (*role)->no_link_slot_left();
}

std::shared_ptr<PostPairingEntry::End> BleControlService::ride_held_link(const std::string& conn) {
  if (!is_authenticated(conn) || !raw_conn(conn)) return nullptr;
  std::shared_ptr<async_runtime::Notify> cancel;
  std::shared_ptr<PostPairingEntry::End> end;
  {
    auto table = listeners_.lock();
    auto it = table->find(conn);
    if (it == table->end() || !it->second.cancel) {
      log::warn(log_targets::wire_ble, {{"conn", cut16(conn)}},
                "not riding the held BLE link: no post-pairing reader is registered on it, so this device cannot prove "
                "it would be the only one reading");
      return nullptr;
    }
    cancel = std::move(it->second.cancel);
    end = it->second.end;
    table->erase(it);
  }
  cancel->notify_all();
  log::info(log_targets::wire_ble, {{"conn", cut16(conn)}},
            "quick-share rendezvous is riding the authenticated BLE link this device already holds to the peer — no "
            "second dial");
  return end;
}

std::optional<std::string> BleControlService::link_kept_for(const std::string& key, const std::string& conn,
                                                            const std::vector<std::string>& quick_peers) {
  const std::string peer = book_->peer_for_ble_handle(conn).value_or(key);
  bool in_flight = false;
  {
    auto table = pending_pairings_.lock();
    in_flight = table->contains(peer) || table->contains(key);
  }
  // A joiner's enrollment on the link is a handshake as much as a pairing.
  if (!in_flight)
    if (auto enroll = lines_.handler<EnrollmentHandler>()) in_flight = enroll->enrollment_on_conn(conn);
  if (std::find(quick_peers.begin(), quick_peers.end(), peer) != quick_peers.end())
    return fmt::format("{} is running a quick share session", cut16(peer));
  if (peers_->transfer_running(peer)) return fmt::format("{} has a transfer running on it", cut16(peer));
  if (in_flight) return fmt::format("{} has a handshake still in flight", cut16(peer));
  return std::nullopt;
}

bool BleControlService::make_room_for_dial(const std::string& code_peer, std::string_view label,
                                           const std::vector<std::string>& quick_peers) {
  bool backing_off = false;
  {
    auto r = rendezvous_.lock();
    backing_off = r->backoff.has_value();
  }
  if (!backing_off && !no_link_slot_left()) return false;
  std::vector<std::tuple<std::string, std::string, bool>> rows;
  bool multi = false;
  {
    auto role = role_.lock();
    if (!*role) return false;
    multi = (*role)->multi_link;
    for (const auto& [k, row] : (*role)->links.rows())
      if (is_live(row.state) && row.conn) rows.emplace_back(k, *row.conn, row.inbound);
  }
  const std::string code_key = peer_for_conn(code_peer);
  std::optional<std::string> reason;
  for (const auto& [key, conn, inbound] : rows) {
    if (key == code_key || (multi && inbound)) continue;
    if ((reason = link_kept_for(key, conn, quick_peers))) continue;
    const std::string peer = book_->peer_for_ble_handle(conn).value_or(key);
    log::info(log_targets::wire_ble, {{"conn", cut16(conn)}, {"peer", cut16(peer)}},
              "giving up an IDLE BLE control link so the code {} can be dialed — the radio has no slot left "
              "(d-0d6r18)",
              label);
    teardown_control_wire(conn, true);
    return true;
  }
  if (reason)
    log::warn(log_targets::wire_ble,
              "the radio has no link slot for the quick-share code the user scanned, and the link holding it cannot "
              "be given up: {}",
              *reason);
  return false;
}

std::size_t BleControlService::free_peripheral_role() {
  std::vector<std::pair<std::string, std::string>> own;
  {
    auto role = role_.lock();
    if (!*role || (*role)->multi_link || !(*role)->advertise_when_idle) return 0;
    for (const auto& [k, row] : (*role)->links.rows())
      if (is_live(row.state) && row.conn && !row.inbound) own.emplace_back(k, *row.conn);
  }
  std::size_t given_up = 0;
  for (const auto& [key, conn] : own) {
    if (auto reason = link_kept_for(key, conn, {})) {
      log::info(log_targets::wire_ble, {{"conn", cut16(conn)}, {"why", *reason}},
                "this device's own BLE link keeps the radio in the central role — it stays off the air until the "
                "link ends");
      continue;
    }
    log::info(log_targets::wire_ble, {{"conn", cut16(conn)}},
              "giving up this device's own idle BLE link so it can be found: the radio holds one role at a time");
    cancel_listener(conn);
    teardown_control_wire(conn, true);
    ++given_up;
  }
  return given_up;
}

}  // namespace pn::wires::ble

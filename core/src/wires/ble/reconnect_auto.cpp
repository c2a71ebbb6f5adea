// Auto-reconnect: the peers that may be re-dialled with the address each
// was last sighted at, the kick, and the burst of dials with its back-off
// that waits for a new beacon after a dial that brought no link.
#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <limits>

#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "wires/ble/service.hpp"

namespace pn::wires::ble {

namespace {
std::string cut16(std::string_view s) { return std::string(s.substr(0, 16)); }
}  // namespace

std::int64_t burst_backoff_ms(std::uint32_t attempt, const ReconnectTimings& t) {
  const std::uint32_t shift = std::min<std::uint32_t>(attempt, 63);
  if (shift >= 62) return t.backoff_cap_ms;
  const std::uint64_t factor = std::uint64_t{1} << shift;
  if (factor > static_cast<std::uint64_t>(t.backoff_cap_ms) / static_cast<std::uint64_t>(t.backoff_base_ms))
    return t.backoff_cap_ms;
  return std::min<std::int64_t>(t.backoff_base_ms * static_cast<std::int64_t>(factor), t.backoff_cap_ms);
}

void BleControlService::remember_peer(const std::string& peer_id, const std::string& address) {
  {
    auto rows = reconnect_peers_.lock();
    auto& row = (*rows)[peer_id];
    if (row.shunned && row.shunned->first == address) {
      if (clock_->monotonic_ms() < row.shunned->second) return;
      row.shunned.reset();
    }
    row.dial_address = address;
    ++row.sightings;
  }
  sightings_.notify_all();
}

void BleControlService::record_dialed(const std::string& peer_id, const std::string& target) {
  auto dialed = dialed_.lock();
  if (dialed->size() >= kDialedCap && !dialed->contains(target)) dialed->erase(dialed->begin());
  (*dialed)[target] = peer_id;
}

std::optional<std::string> BleControlService::dialed_peer(const std::string& target) {
  auto dialed = dialed_.lock();
  auto it = dialed->find(target);
  return it == dialed->end() ? std::nullopt : std::optional(it->second);
}

std::size_t BleControlService::dialed_count() { return dialed_.lock()->size(); }

void BleControlService::reset_peer(const std::string& peer_id) {
  {
    auto rows = reconnect_peers_.lock();
    if (auto it = rows->find(peer_id); it != rows->end()) {
      it->second.last_dial_mark.reset();
      it->second.not_before_ms.reset();
    }
  }
  sightings_.notify_all();
}

bool BleControlService::peer_authenticated(const std::string& peer_id) {
  auto rows = reconnect_peers_.lock();
  auto it = rows->find(peer_id);
  return it != rows->end() && it->second.authenticated;
}

std::map<std::string, ReconnectRow> BleControlService::reconnect_rows() { return *reconnect_peers_.lock(); }

void BleControlService::forget_reconnect_peer(const std::string& peer_id) { reconnect_peers_.lock()->erase(peer_id); }

std::optional<ReconnectRow> BleControlService::reconnect_row(const std::string& peer_id) {
  auto rows = reconnect_peers_.lock();
  auto it = rows->find(peer_id);
  return it == rows->end() ? std::nullopt : std::optional(it->second);
}

std::optional<std::string> BleControlService::peer_entry(const std::string& peer_id) {
  auto rows = reconnect_peers_.lock();
  auto it = rows->find(peer_id);
  return it == rows->end() ? std::nullopt : it->second.dial_address;
}

void BleControlService::note_peer_authenticated(const std::string& peer_id) {
  auto rows = reconnect_peers_.lock();
  auto& row = (*rows)[peer_id];
  row.authenticated = true;
  row.attempts = 0;
  row.last_dial_mark.reset();
}

void BleControlService::mark_reconnect_peer_authenticated(const std::string& peer_id) {
  auto rows = reconnect_peers_.lock();
  auto it = rows->find(peer_id);
  if (it == rows->end()) return;
  it->second.authenticated = true;
  it->second.attempts = 0;
  it->second.last_dial_mark.reset();
}

bool BleControlService::holds_gatt_role() {
  if (!advertised_token()) return false;
  auto role = role_.lock();
  return *role && !(*role)->multi_link;
}

void BleControlService::kick_peer(const std::string& peer_id) {
  if (!peers_->may_redial(peer_id) || !peers_->friend_gate_open(peer_id)) return;
  if (has_live_link(peer_id) || holds_gatt_role()) return;
  const std::int64_t now = clock_->monotonic_ms();
  {
    auto rows = reconnect_peers_.lock();
    auto& row = (*rows)[peer_id];
    if (row.burst_running || (row.not_before_ms && *row.not_before_ms > now) || !row.dial_address) return;
    row.burst_running = true;
    row.authenticated = false;
    row.attempts = 0;
  }
  log::info(log_targets::wire_ble, {{"peer", cut16(peer_id)}}, "auto-reconnect burst started");
  spawn_task(run_burst(weak_from_this(), clock_, reconnect_timings_, peer_id));
}

boost::asio::awaitable<void> BleControlService::run_burst(std::weak_ptr<BleControlService> weak,
                                                         std::shared_ptr<Clock> clock, ReconnectTimings t,
                                                         std::string peer_id) {
  using namespace boost::asio::experimental::awaitable_operators;
  bool paused = false;
  bool connected = false;
  for (;;) {
    std::string target;
    std::int64_t nap_ms = 0;
    {
      auto self = weak.lock();
      if (!self) co_return;
      if (auto since = self->host_->background_since_ms(); since && clock->monotonic_ms() - *since > t.background_limit_ms) {
        paused = true;
        break;
      }
      if (self->holds_gatt_role()) {
        log::info(log_targets::wire_ble, {{"peer", cut16(peer_id)}},
                  "ending the auto-reconnect burst: this adapter cannot dial and advertise at once, and a quick-share "
                  "code is live on the air");
        break;
      }
      auto rows = self->reconnect_peers_.lock();
      auto it = rows->find(peer_id);
      if (it == rows->end() || !it->second.dial_address) break;
      target = *it->second.dial_address;
      nap_ms = burst_backoff_ms(it->second.attempts, t);
      if (it->second.attempts < std::numeric_limits<std::uint32_t>::max()) ++it->second.attempts;
    }
    auto nap = clock->sleep_for(std::chrono::milliseconds(nap_ms));
    if (!co_await std::move(nap)) co_return;
    {
      auto self = weak.lock();
      if (!self) co_return;
      if (self->has_live_link(peer_id)) {
        connected = true;
        break;
      }
    }
    // No beacon since the last dial that started: wait for one, or re-dial blind.
    const std::int64_t deadline = clock->monotonic_ms() + t.sighting_wait_ms;
    for (;;) {
      std::shared_ptr<BleControlService> self = weak.lock();
      if (!self) co_return;
      const auto ticket = self->sightings_.arm();
      bool waiting = false;
      {
        auto rows = self->reconnect_peers_.lock();
        auto it = rows->find(peer_id);
        waiting = it != rows->end() && it->second.last_dial_mark && *it->second.last_dial_mark == it->second.sightings;
      }
      if (!waiting) break;
      const std::int64_t left = deadline - clock->monotonic_ms();
      if (left <= 0) {
        log::info(log_targets::wire_ble, {{"peer", cut16(peer_id)}},
                  "re-dialing blind: no beacon sighting since the last failed dial");
        break;
      }
      auto woken = self->sightings_.wait(ticket);
      self.reset();
      auto limit = clock->sleep_for(std::chrono::milliseconds(left));
      auto raced = co_await (std::move(woken) || std::move(limit));
      if (raced.index() == 1 && !std::get<1>(raced)) co_return;
    }
    auto self = weak.lock();
    if (!self) co_return;
    if (!self->peers_->may_redial(peer_id)) break;
    {
      auto rows = self->reconnect_peers_.lock();
      auto it = rows->find(peer_id);
      if (it != rows->end() && it->second.not_before_ms && *it->second.not_before_ms > clock->monotonic_ms()) break;
    }
    if (self->has_live_link(peer_id) || self->peer_authenticated(peer_id)) {
      connected = true;
      break;
    }
    self->host_->reconnect_state(peer_id, std::nullopt);
    self->record_dialed(peer_id, target);
    if (auto dialled = self->dial(target, false); !dialled) continue;
    {
      auto rows = self->reconnect_peers_.lock();
      auto& row = (*rows)[peer_id];
      row.last_dial_mark = row.sightings;
    }
    self->arm_dial_watchdog(target);
    self.reset();
    auto settle = clock->sleep_for(std::chrono::milliseconds(t.post_dial_wait_ms));
    if (!co_await std::move(settle)) co_return;
    self = weak.lock();
    if (!self) co_return;
    if (self->peer_authenticated(peer_id) || self->has_live_link(peer_id)) {
      connected = true;
      break;
    }
  }
  auto self = weak.lock();
  if (!self) co_return;
  if (paused && !connected) {
    log::info(log_targets::wire_ble, {{"peer", cut16(peer_id)}}, "reconnect paused (app in background)");
    self->host_->reconnect_state(peer_id, "reconnect paused (app in background)");
  }
  auto rows = self->reconnect_peers_.lock();
  if (auto it = rows->find(peer_id); it != rows->end()) it->second.burst_running = false;
}

}  // namespace pn::wires::ble

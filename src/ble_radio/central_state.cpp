#include "ble_radio/central_state.hpp"

#include <algorithm>

#include "obs/log/log.hpp"

namespace pn::desktop::ble_radio {

std::vector<CentralEffect> CentralState::radio_power(bool off) {
  radio_known = true;
  radio_off = off;
  std::vector<CentralEffect> out;
  if (off) {
    scan_running = false;
    if (pending_dial) out.push_back(DialFailed{*std::exchange(pending_dial, std::nullopt)});
    return out;
  }
  if (scan_wanted && !scan_running) {
    scan_running = true;
    out.push_back(StartWatcher{});
  }
  if (pending_dial) out.push_back(Dial{*std::exchange(pending_dial, std::nullopt)});
  return out;
}

std::vector<CentralEffect> CentralState::dial_settled() {
  pending_dial.reset();
  if (scan_wanted && scan_running) {
    log::warn("pn::wire::ble",
              "a dial settled while a scan was already running — the scan was started over a pending connect, so "
              "restarting it (CoreBluetooth reports isScanning yet delivers nothing)");
    return {StopWatcher{}, StartWatcher{}};
  }
  return {};
}

void SightingMemory::note_sighting(const std::string& conn_id) {
  if (auto it = std::find(queue_.begin(), queue_.end(), conn_id); it != queue_.end()) queue_.erase(it);
  queue_.push_back(conn_id);
  set_.insert(conn_id);
  while (set_.size() > kRecentConnIds && !queue_.empty()) {
    std::string oldest = std::move(queue_.front());
    queue_.pop_front();
    if (held_ && oldest == *held_) queue_.push_back(std::move(oldest));
    else set_.erase(oldest);
  }
}

void SightingMemory::hold_dial_target(const std::string& conn_id) {
  if (!held_) held_ = conn_id;
}

void SightingMemory::release_dial_target(const std::string& conn_id) {
  if (held_ && *held_ == conn_id) held_.reset();
}

void SightingMemory::note_and_hold(const std::string& conn_id) {
  note_sighting(conn_id);
  hold_dial_target(conn_id);
}

void SightingMemory::clear_recent() {
  queue_.clear();
  set_.clear();
}

}  // namespace pn::desktop::ble_radio

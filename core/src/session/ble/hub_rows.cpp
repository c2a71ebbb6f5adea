/*
 * Answers what the BLE links ask of the unified device list and passes their events on to it.
 * Lookups and row changes first lock the weakly held hub and do nothing, or return nothing, once
 * it is gone. Sightings and wires coming up go to the context instead.
 */
#include "session/ble/hub_rows.hpp"

#include <algorithm>
#include <cctype>

#include "services/discovery/unified/hub.hpp"

namespace pn::ble_service {

std::optional<std::string> HubRows::ble_token(const std::string& handle) {
  auto hub = hub_.lock();
  if (!hub) return std::nullopt;
  auto reg = hub->registry.lock();
  for (const auto& [key, row] : reg->rows) {
    if (!row.ble_addr || row.ble_addr->size() != handle.size()) continue;
    // The size check above has to come first: this comparison takes its length from the handle
    // alone. Letter case is ignored, so "aa:bb" finds "AA:BB".
    if (!std::equal(handle.begin(), handle.end(), row.ble_addr->begin(),
                    [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
      continue;
    return row.ble_token;
  }
  return std::nullopt;
}

void HubRows::sighting(const std::string& conn_id, const std::array<std::uint8_t, 8>& token, std::int16_t rssi,
                       bool visible_beacon) {
  context_->sighting(conn_id, token, rssi, visible_beacon);
}

void HubRows::wire_up(const std::string& device_id, bool sibling_authenticated) {
  context_->wire_up(device_id, sibling_authenticated);
}

void HubRows::wire_down(const std::string& conn_or_peer) {
  auto hub = hub_.lock();
  if (!hub) return;
  UnifiedChanges batch;
  {
    auto reg = hub->registry.lock();
    std::optional<std::string> key;
    if (auto it = reg->device_aliases.find(conn_or_peer); it != reg->device_aliases.end()) key = it->second;
    // The argument may be a device id or a conn, so the rows' radio addresses are searched only
    // when no alias matches.
    if (!key)
      for (const auto& [k, row] : reg->rows)
        if (row.ble_addr && *row.ble_addr == conn_or_peer) key = k;
    if (!key || !reg->contains(*key)) return;
    batch = reg->on_wire_down(*key, clock_->monotonic_ms());
  }
  // Emitted after the block has released the registry lock, so the hub does not run with it held.
  hub->emit(std::move(batch));
}

void HubRows::row_state(const std::string& device_id, std::optional<std::string_view> failure) {
  auto hub = hub_.lock();
  if (!hub) return;
  if (failure) hub->refresh_device_row(device_id, UnifiedLinkState::Failed, std::string(*failure));
  else hub->refresh_device_row(device_id, UnifiedLinkState::Connecting, std::nullopt);
}

std::optional<std::string> HubRows::announced_device(const std::string& token_hex) {
  auto hub = hub_.lock();
  if (!hub) return std::nullopt;
  auto reg = hub->registry.lock();
  if (auto it = reg->ble_aliases.find(token_hex); it != reg->ble_aliases.end()) return it->second;
  return std::nullopt;
}

}  // namespace pn::ble_service

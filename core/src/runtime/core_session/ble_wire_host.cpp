// The core session as the BLE control wire's host: what the wire asks of
// the pairing service, the identity, the unified list and the page.
#include "runtime/core_session/ble_radio.hpp"

#include <algorithm>

#include "domain/sm/tables.hpp"
#include "runtime/core_session/core_session.hpp"
#include "runtime/core_session/nearby_routing.hpp"
#include "services/discovery/unified/hub.hpp"
#include "wires/ble/service.hpp"

namespace pn {

namespace {

class SessionBleHost final : public wires::ble::BleWireHost {
 public:
  explicit SessionBleHost(std::weak_ptr<CoreSession> s) : s_(std::move(s)) {}

  std::optional<std::string> peer_for_conn(const std::string& conn_id) override {
    auto s = s_.lock();
    return s ? s->pairing->peer_for_conn(conn_id) : std::nullopt;
  }
  std::optional<std::string> peer_for_ble_handle(const std::string& handle) override {
    auto s = s_.lock();
    if (!s) return std::nullopt;
    auto handles = s->pairing->ble_handles.lock();
    for (const auto& [peer, h] : *handles)
      if (h == handle) return peer;
    return std::nullopt;
  }
  std::optional<std::string> ble_handle_for_peer(const std::string& peer_id) override {
    auto s = s_.lock();
    return s ? s->pairing->ble_handle_for_peer(peer_id) : std::nullopt;
  }
  void remember_link(const std::string& peer_handle, const std::string& peer_id, const std::string& conn_id) override {
    if (auto s = s_.lock()) {
      s->pairing->remember_conn_peer(peer_handle, peer_id);
      s->pairing->remember_ble_handle(peer_id, conn_id);
    }
  }
  bool transfer_running(const std::string& peer_id) override {
    auto s = s_.lock();
    return s && !peer_id.empty() && s->peer_transfers->phase_of(peer_id) != sm::PeerPhase::Idle;
  }
  std::optional<std::array<std::uint8_t, 32>> device_key() override {
    auto s = s_.lock();
    if (!s) return std::nullopt;
    auto id = s->keystore().nearby_identity();
    if (!id) return std::nullopt;
    std::array<std::uint8_t, 32> key{};
    std::copy_n(id->device_pub.data(), key.size(), key.begin());
    return key;
  }
  std::optional<ControlMessage> seal_salt_advert(const std::string& peer_key) override {
    auto s = s_.lock();
    if (!s) return std::nullopt;
    return ControlMessage(s->seal_salt_advert(peer_key));
  }
  std::optional<std::string> peer_ble_token(const std::string& handle) override {
    auto s = s_.lock();
    if (!s) return std::nullopt;
    auto reg = s->unified_hub->registry.lock();
    for (const auto& [key, row] : reg->rows) {
      if (!row.ble_addr || row.ble_addr->size() != handle.size()) continue;
      if (!std::equal(handle.begin(), handle.end(), row.ble_addr->begin(),
                      [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
        continue;
      return row.ble_token;
    }
    return std::nullopt;
  }
  void resolve_sighting(const std::string& conn_id, const std::array<std::uint8_t, 8>& token, std::int16_t rssi,
                        bool visible_beacon) override {
    if (auto s = s_.lock()) unified::resolve_unified_device(*s, token, conn_id, rssi, visible_beacon);
  }
  void control_wire_down(const std::string& conn_or_peer) override {
    auto s = s_.lock();
    if (!s) return;
    UnifiedChanges batch;
    {
      auto reg = s->unified_hub->registry.lock();
      std::optional<std::string> key;
      if (auto it = reg->device_aliases.find(conn_or_peer); it != reg->device_aliases.end()) key = it->second;
      if (!key)
        for (const auto& [k, row] : reg->rows)
          if (row.ble_addr && *row.ble_addr == conn_or_peer) key = k;
      if (!key || !reg->contains(*key)) return;
      batch = reg->on_wire_down(*key, s->clock().monotonic_ms());
    }
    s->unified_hub->emit(std::move(batch));
  }
  void settings_changed() override {
    if (auto s = s_.lock()) s->notify_settings_changed();
  }
  void radio_availability(std::uint8_t value, std::string_view cause) override {
    using State = sm::RadioAvailSpec::State;
    const bool phase = cause == sm::radio_cause::kBleRadioPhase;
    // A radio phase is 0 when powered on; the capability answer 1 when usable.
    const State state = (phase ? value == 0 : value != 0) ? State::Available : State::Off;
    sm::radio_avail_update(sm::radio_avail_table(), sm::radio_lane::kBle, state, !phase, cause);
  }
  void pending_pairing_failed(const std::string& pairing_id, const PnError& error) override {
    auto s = s_.lock();
    if (!s) return;
    if (auto listener = s->pairing->listener(); listener && *listener) (*listener)->on_failed(pairing_id, error);
  }

 private:
  std::weak_ptr<CoreSession> s_;
};

}  // namespace

std::shared_ptr<wires::ble::BleControlService> make_ble_control(const std::shared_ptr<CoreSession>& session) {
  return wires::ble::BleControlService::create(std::make_shared<SessionBleHost>(session), session->runtime_,
                                               session->clock_handle());
}

}  // namespace pn

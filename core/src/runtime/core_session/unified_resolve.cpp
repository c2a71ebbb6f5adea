// The session's side of what the BLE side reports into the unified list:
// the context of device discovery's beacon rows, and the calls that forward
// a wire that came up and a beacon sighting to them.
#include "runtime/core_session/core_session.hpp"
#include "runtime/core_session/discovery_host.hpp"
#include "runtime/core_session/nearby_routing.hpp"
#include "session/discovery/beacon_rows.hpp"
#include "session/discovery/device_discovery.hpp"
#include "wires/ble/service.hpp"

namespace pn::unified {

namespace {

class SessionBeaconRowsContext final : public discovery::BeaconRowsContext {
 public:
  explicit SessionBeaconRowsContext(std::weak_ptr<CoreSession> s) : session_(std::move(s)) {}
  Result<std::vector<SignedCertBody>> roster_certs() override {
    auto s = session_.lock();
    if (!s) return fail(PnError::cancelled());
    return s->roster_service().snapshot();
  }
  std::vector<std::pair<std::string, std::optional<std::array<std::uint8_t, 32>>>> friend_device_keys() override {
    std::vector<std::pair<std::string, std::optional<std::array<std::uint8_t, 32>>>> out;
    auto s = session_.lock();
    if (!s) return out;
    auto f = s->friend_device_ids.lock();
    for (const auto& [account, devices] : *f)
      for (const auto& [id, key] : devices) out.emplace_back(id, key);
    return out;
  }
  std::optional<std::uint32_t> note_unresolved_beacon(const std::string& token) override {
    auto s = session_.lock();
    return s ? s->nearby_lan().note_unresolved_beacon(token) : std::nullopt;
  }
  bool claim_wire_pin_keeper() override {
    auto s = session_.lock();
    return s && s->nearby_lan().claim_wire_pin_keeper();
  }
  bool has_live_link(const std::string& device_id) override {
    auto s = session_.lock();
    return s && s->ble_control->has_live_link(device_id);
  }
  void spawn(boost::asio::awaitable<void> task) override {
    if (auto s = session_.lock()) s->spawn_tracked(std::move(task));
  }

 private:
  std::weak_ptr<CoreSession> session_;
};

}  // namespace

std::shared_ptr<discovery::BeaconRowsContext> make_beacon_rows_context(std::weak_ptr<CoreSession> s) {
  return std::make_shared<SessionBeaconRowsContext>(std::move(s));
}

void on_control_wire_up(const std::shared_ptr<CoreSession>& s, const std::string& device_id,
                        bool sibling_authenticated) {
  s->device_discovery().beacons().wire_up(device_id, sibling_authenticated);
}

void resolve_unified_device(CoreSession& s, const std::array<std::uint8_t, 8>& token, const std::string& address,
                            std::int32_t rssi, bool visible_beacon) {
  s.device_discovery().beacons().sighting(token, address, rssi, visible_beacon);
}

}  // namespace pn::unified

#include "domain/named_mutex.hpp"
#include "peer_wifi/peer_wifi.hpp"

namespace pn::desktop::peer_wifi {

namespace {

// No Wi-Fi Direct or tethering service is reachable here: the adapter
// reports what it was built with and no lane.
class PlatformPeerWifiAdapter final : public PeerWifiAdapter {
 public:
  explicit PlatformPeerWifiAdapter(PeerWifiCaps reading) : reading_(reading) {}
  std::optional<PeerWifiCaps> status() override { return reading_; }
  PeerWifiLanes lanes() override { return PeerWifiLanes{}; }

 private:
  const PeerWifiCaps reading_;
};

Mutex<std::shared_ptr<PeerWifiAdapter>>& slot() {
  static auto* s = new Mutex<std::shared_ptr<PeerWifiAdapter>>("peer wifi adapter lock");
  return *s;
}

}  // namespace

PeerWifiCaps probe_peer_wifi_capability() { return PeerWifiCaps{}; }

std::shared_ptr<PeerWifiAdapter> make_peer_wifi_adapter(PeerWifiCaps reading) {
  return std::make_shared<PlatformPeerWifiAdapter>(reading);
}

void set_shell_adapter(std::shared_ptr<PeerWifiAdapter> adapter) {
  std::shared_ptr<PeerWifiAdapter> old;
  {
    auto s = slot().lock();
    old = std::exchange(*s, std::move(adapter));
  }
}

std::shared_ptr<PeerWifiAdapter> shell_adapter() { return *slot().lock(); }

}  // namespace pn::desktop::peer_wifi

#pragma once
// The platform adapters the shell hands the open. Once the session is built
// the open calls each in this order on the opening thread and registers what
// it gives; a failed open calls none. An empty one is left out.

#include <functional>
#include <memory>

namespace pn {

class BleRadio;
class BleRadioListener;
class CoreSession;
namespace platform::peer_wifi {
class PeerWifiPort;
}
namespace platform::net_cost {
class NetworkCostProvider;
}

struct PlatformAdapters {
  // The BLE radio reporting to the control wire's listener, or none for a
  // machine without a usable radio. It may probe the adapter for seconds.
  std::function<std::shared_ptr<BleRadio>(std::shared_ptr<BleRadioListener> listener,
                                          std::weak_ptr<CoreSession> session)>
      ble_radio;
  // Registered process-wide.
  std::function<std::shared_ptr<platform::peer_wifi::PeerWifiPort>()> peer_wifi;
  // Registered process-wide, then read once.
  std::function<std::shared_ptr<platform::net_cost::NetworkCostProvider>()> network_cost;
};

}  // namespace pn

#pragma once
// Creating the core: new_core's blocking body, which opens the session from
// the data directory and wires the platform adapters into the core.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "domain/pn_error.hpp"
#include "net_cost/net_cost.hpp"
#include "platform/async_runtime/safe_runtime.hpp"
#include "platform/clock/clock.hpp"
#include "platform/peer_wifi/registry.hpp"
#include "runtime/core_session/core_session.hpp"
#include "runtime/core_session/data_dir.hpp"

namespace pn::desktop::commands {

inline constexpr std::int64_t kBleAdapterProbeMs = 5000;
inline constexpr std::int64_t kBlePeripheralProbeMs = 3000;
inline constexpr std::string_view kQuitOnCloseMarker = "quit-on-close";

// What install_platform_adapters uses; platform_wiring() gives this
// platform's. new_core takes one registered as managed state instead, which
// is how tests give their own.
struct PlatformWiring {
  std::shared_ptr<Clock> clock;  // the probes' deadlines
  core_session::EnvLookup env;   // PN_BLE_DISABLE_ADAPTER
  // Opens the session with these adapters in its options.
  std::function<Result<std::shared_ptr<CoreSession>>(const std::filesystem::path&, PlatformAdapters)> open_session;
  // Each runs on a thread of its own and may answer late or never.
  std::function<void(const std::function<void(bool)>&)> probe_ble_adapter;
  std::function<void(const std::function<void(std::uint8_t)>&)> probe_ble_peripheral_role;
  std::function<PeerWifiCaps()> probe_peer_wifi;
  // A test tool's peer Wi-Fi port in place of the one built from the probe.
  std::function<std::shared_ptr<platform::peer_wifi::PeerWifiPort>()> peer_wifi_port;
  std::function<net_cost::NetworkCost()> read_network_cost;
  SafeRuntime* actor_runtime = nullptr;  // the radio actor's; the shell's runtime when null
  std::function<void(std::string_view)> console;  // one "[pellun/ble]" line, without its line break
};

PlatformWiring platform_wiring();

// Opens the session with the adapters, on the calling (offload) thread: the
// open registers the Bluetooth LE radio after its probes, the peer Wi-Fi
// adapter and the network-cost provider once the session is built. Only the
// opening can fail, and a failed one probes and registers nothing.
Result<std::shared_ptr<CoreSession>> install_platform_adapters(const std::filesystem::path& data_dir,
                                                               const PlatformWiring& wiring);

}  // namespace pn::desktop::commands

#pragma once
// The platform's peer Wi-Fi port, built from a capability reading. The
// shell keeps the current one in its own process-wide slot besides the
// core's registry.

#include <memory>

#include "platform/peer_wifi/registry.hpp"

namespace pn::desktop::peer_wifi {

using pn::platform::peer_wifi::PeerWifiPort;

// What the machine can do with peer Wi-Fi; never fails.
PeerWifiCaps probe_peer_wifi_capability();

std::shared_ptr<PeerWifiPort> make_peer_wifi_adapter(PeerWifiCaps reading);

// The shell's slot, "peer wifi adapter lock": the adapter new_core built last.
void set_shell_adapter(std::shared_ptr<PeerWifiPort> adapter);
std::shared_ptr<PeerWifiPort> shell_adapter();

}  // namespace pn::desktop::peer_wifi

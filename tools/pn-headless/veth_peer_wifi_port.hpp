#pragma once
// A stand-in peer Wi-Fi radio for black-box tests, where no Wi-Fi Direct
// radio exists: "hosting" a group joins this process's network namespace to
// the peer's (a test namespace named when the port is made) with a veth
// pair on 10.99.0.0/24, the host at .1 and the joiner at .2; "joining"
// waits for the joiner's end to hold its address; the host's teardown
// removes the pair. Both reports go through the core's sink as a real
// radio's would. pn-headless builds it only when PN_HEADLESS_PEER_WIFI_VETH
// names the peer's namespace.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/peer_wifi/port.hpp"

namespace pn::headless {

inline constexpr std::string_view kGroupInterface = "pnpw0";
inline constexpr std::string_view kGroupHostIp = "10.99.0.1";
inline constexpr std::string_view kGroupJoinerIp = "10.99.0.2";

// A namespace name `ip netns` accepts and no option can be read from:
// letters, digits, '.', '_' and '-', 1 to 64 of them, not starting with '-'
// or '.'.
bool is_namespace_name(std::string_view name);

// Nothing when `peer_namespace` is not such a name.
std::shared_ptr<platform::peer_wifi::PeerWifiPort> make_veth_peer_wifi_port(std::string peer_namespace);

}  // namespace pn::headless

#pragma once
// The peer Wi-Fi adapter's pure parts: the capability snapshot of a probe
// reading, the group's name, passphrase and name element, and the address
// checks of a joined link.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/diag/renderings.hpp"

namespace pn::desktop::peer_wifi {

enum class WifiRadioState : std::uint8_t { Absent, OffSwitchable, OffLocked, On };

struct ProbeResult {
  WifiRadioState radio = WifiRadioState::Absent;
  bool hotspot_on = false;
};

struct Snapshot {
  PeerWifiCaps caps;
  PeerWifiLanes lanes;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

Snapshot derive_snapshot(const ProbeResult& probe);

// "PN-" and 8 lowercase hexadecimal digits of four bytes, high digit first.
std::string group_name(std::span<const std::uint8_t, 4> bytes);
// Exactly that form (upper-case digits refused).
bool is_group_name(std::string_view text);

// 20 characters of the 57-letter alphabet (no l, I, O, 0 or 1), by rejection
// sampling of bytes under 228 taken 20 at a time from `random`.
std::string passphrase(const std::function<std::array<std::uint8_t, 20>()>& random);
inline constexpr std::string_view kPassphraseAlphabet =
    "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";

// The Wi-Fi Direct information element that names a group.
struct InformationElement {
  std::vector<std::uint8_t> oui;
  std::uint8_t oui_type = 0;
  std::vector<std::uint8_t> value;
};
InformationElement group_name_element(std::string_view name);
// The name the first of a device's elements of this system carries, if any.
std::optional<std::string> advertised_name(const std::vector<InformationElement>& elements);

// An address a peer can be dialled at (not unspecified, loopback,
// multicast, broadcast or IPv6 link-local); a "%zone" is cut off first.
bool is_dialable(std::string_view address);

struct EndpointPair {
  std::string local;
  std::string remote;
};
// The first pair of two dialable IPv4 addresses, else the first dialable pair.
std::optional<EndpointPair> choose_endpoint_pair(const std::vector<EndpointPair>& pairs);

}  // namespace pn::desktop::peer_wifi

#pragma once
// What a peer Wi-Fi port hands the core around a direct group: the
// credentials a host gives its joiner, and the link reports of a formation
// attempt, which reach the core through its sink.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace pn::platform::peer_wifi {

struct GroupCredentials {
  std::string ssid;
  std::string psk;  // the group's secret: never logged
  std::string host_ip;
  std::uint16_t host_port = 0;
  std::string band = "unknown";          // "unknown", "2.4", "5"
  std::string addressing = "host-dhcp";  // "host-dhcp", "static-joiner-ip", "platform-assigned"
  std::optional<std::uint16_t> channel;
  std::optional<std::string> joiner_ip;
  std::optional<std::string> group_token;
  friend bool operator==(const GroupCredentials&, const GroupCredentials&) = default;
};

// A group's link as the port sees it.
struct ReportForming {};
struct ReportUp {
  std::string local_ip;
  std::optional<std::string> peer_ip;
};
struct ReportDown {
  std::string reason;
};
using AdapterLinkState = std::variant<ReportForming, ReportUp, ReportDown>;

// The core's side of a port: called from the port's own threads.
class PeerWifiSink {
 public:
  virtual ~PeerWifiSink() = default;
  virtual void link_state(std::uint64_t generation, const AdapterLinkState& state) = 0;
  virtual void capabilities_changed() = 0;
};

}  // namespace pn::platform::peer_wifi

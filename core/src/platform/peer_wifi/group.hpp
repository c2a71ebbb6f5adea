#pragma once
// What a peer Wi-Fi adapter hands the core around a direct group: the
// credentials a host gives its joiner, and the events of a formation attempt.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace pn::platform::peer_wifi {

struct GroupCredentials {
  std::string ssid;
  std::string psk;
  std::string host_ip;
  std::uint16_t host_port = 0;
  std::string band = "unknown";            // "unknown", "2.4", "5"
  std::string addressing = "host-dhcp";    // "host-dhcp", "static-joiner-ip", "platform-assigned"
  std::optional<std::uint16_t> channel;
  std::optional<std::string> joiner_ip;
  std::optional<std::string> group_token;
  friend bool operator==(const GroupCredentials&, const GroupCredentials&) = default;
};

struct AdapterForming {};
struct AdapterUp {
  std::optional<std::string> peer_addr;
  std::string local_addr;
};
struct AdapterDown {
  std::string reason;
};
using PeerWifiAdapterEvent = std::variant<AdapterForming, AdapterUp, AdapterDown>;

class PeerWifiEventSink {
 public:
  virtual ~PeerWifiEventSink() = default;
  virtual void on_adapter_event(std::uint64_t attempt, const PeerWifiAdapterEvent& event) = 0;
  virtual void on_capabilities_changed() = 0;
};

}  // namespace pn::platform::peer_wifi

#pragma once
// The peer Wi-Fi service's reports of its link and of this device's Wi-Fi
// capabilities, called on the core thread that saw the change.

#include <cstdint>
#include <string>
#include <utility>

namespace pn {

struct PeerWifiLinkState {
  enum class Kind : std::uint8_t { Forming, Up, Down };
  Kind kind = Kind::Forming;
  // With Up: the link's local address in its standard text form (an IPv6
  // address without brackets or port).
  std::string local_ip;
  std::string reason;  // with Down

  static PeerWifiLinkState forming() { return {Kind::Forming, {}, {}}; }
  static PeerWifiLinkState up(std::string ip) { return {Kind::Up, std::move(ip), {}}; }
  static PeerWifiLinkState down(std::string reason) { return {Kind::Down, {}, std::move(reason)}; }
};

class PeerWifiLinkListener {
 public:
  virtual ~PeerWifiLinkListener() = default;
  // `link` names the link that reported; the state is what the page sees.
  virtual void on_link_state(std::string link, PeerWifiLinkState state) = 0;
  // The page reads the new capabilities itself.
  virtual void on_capabilities_changed() = 0;
};

}  // namespace pn

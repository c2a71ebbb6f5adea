#pragma once
// What the peer Wi-Fi service asks of the program around it: one method for
// each call it makes.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "domain/pn_error.hpp"
#include "domain/wire/control/path_messages.hpp"
#include "ports/transports/control_transport.hpp"
#include "services/sessions/paths/probe.hpp"

namespace pn::peer_wifi_service {

class PeerWifiServiceContext {
 public:
  virtual ~PeerWifiServiceContext() = default;
  // This device's id text.
  virtual std::string local_device_id() = 0;
  // This device's capability record as it is advertised now.
  virtual control::PeerWifiCapsAdv local_caps() = 0;
  // The user picked peer Wi-Fi for this transfer on the page.
  virtual bool picked_on_page(const std::string& session_id) = 0;
  // Dials the peer's control address on the group, bound to the group's
  // interface (the one holding `local`), and proves the session over it.
  virtual boost::asio::awaitable<Result<ControlTransportHandle>> confirm_group_link(
      paths::ProbeSession session, PeerAddr peer, std::optional<boost::asio::ip::address> local) = 0;
};

}  // namespace pn::peer_wifi_service

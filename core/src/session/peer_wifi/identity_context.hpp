#pragma once
// The peer Wi-Fi service's context over what answers each call: this
// device's id from the key store, the platform's capability record, the
// page's pick in the session's path guidance, and the interface-bound
// confirming dial over the group.

#include <memory>

#include "session/peer_wifi/context.hpp"

namespace pn {
class Clock;
class IdentityManager;
}  // namespace pn
namespace pn::guidance {
class Registry;
}

namespace pn::peer_wifi_service {

class IdentityPeerWifiContext final : public PeerWifiServiceContext {
 public:
  IdentityPeerWifiContext(std::shared_ptr<IdentityManager> identity, std::shared_ptr<guidance::Registry> guidance,
                          std::shared_ptr<Clock> clock)
      : identity_(std::move(identity)), guidance_(std::move(guidance)), clock_(std::move(clock)) {}

  std::string local_device_id() override;
  control::PeerWifiCapsAdv local_caps() override;
  bool picked_on_page(const std::string& session_id) override;
  boost::asio::awaitable<Result<ControlTransportHandle>> confirm_group_link(
      paths::ProbeSession session, PeerAddr peer, std::optional<boost::asio::ip::address> local) override;

 private:
  const std::shared_ptr<IdentityManager> identity_;
  const std::shared_ptr<guidance::Registry> guidance_;
  const std::shared_ptr<Clock> clock_;
};

}  // namespace pn::peer_wifi_service

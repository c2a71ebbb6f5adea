#pragma once
// The probes' LAN dialer over the LAN control channel's dialer (5 s per dial,
// the binder's connect mode and a registered dial token).

#include <memory>

#include "platform/clock/clock.hpp"
#include "services/sessions/paths/probe.hpp"

namespace pn::paths {

class ControlNetDialer final : public LanDialer {
 public:
  explicit ControlNetDialer(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}
  boost::asio::awaitable<Result<ControlTransportHandle>> dial(PeerAddr addr) override;

 private:
  std::shared_ptr<Clock> clock_;
};

}  // namespace pn::paths

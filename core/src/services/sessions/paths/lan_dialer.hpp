#pragma once
// The probes' LAN dialer over the LAN control channel's dialer (5 s per dial,
// the binder's connect mode and a registered dial token).

#include <memory>
#include <optional>
#include <string>

#include "platform/clock/clock.hpp"
#include "services/sessions/paths/probe.hpp"

namespace pn::paths {

class ControlNetDialer final : public LanDialer {
 public:
  explicit ControlNetDialer(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}
  // Dials bound to one interface.
  ControlNetDialer(std::shared_ptr<Clock> clock, std::string interface_name)
      : clock_(std::move(clock)), interface_(std::move(interface_name)) {}
  boost::asio::awaitable<Result<ControlTransportHandle>> dial(PeerAddr addr) override;

 private:
  std::shared_ptr<Clock> clock_;
  std::optional<std::string> interface_;
};

}  // namespace pn::paths

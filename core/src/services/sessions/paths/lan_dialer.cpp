/*
 * Opens a control connection through a dialer built for each call, bound to the interface if one
 * was given, and returns dial errors unchanged.
 */
#include "services/sessions/paths/lan_dialer.hpp"

#include "transports/lan/control_net.hpp"

namespace pn::paths {

boost::asio::awaitable<Result<ControlTransportHandle>> ControlNetDialer::dial(PeerAddr addr) {
  transports::lan::ControlDialer dialer =
      interface_ ? transports::lan::ControlDialer(clock_, *interface_) : transports::lan::ControlDialer(clock_);
  auto conn = co_await dialer.dial_control(addr);
  if (!conn) co_return fail(conn.error());
  co_return ControlTransportHandle(std::move(*conn));
}

}  // namespace pn::paths

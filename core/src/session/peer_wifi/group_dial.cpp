/*
 * Turns the local group address into an interface name, builds a dialer bound to it, or unbound
 * for a loopback bridge, and probes the session over that one link.
 */
#include "session/peer_wifi/group_dial.hpp"

#include "platform/net_bind/net_bind.hpp"
#include "services/sessions/paths/lan_dialer.hpp"

namespace pn::peer_wifi_service {

boost::asio::awaitable<Result<ControlTransportHandle>> confirm_over_group(paths::ProbeSession session, PeerAddr peer,
                                                                          std::optional<boost::asio::ip::address> local,
                                                                          std::shared_ptr<Clock> clock) {
  std::optional<std::string> interface_name;
  if (local) interface_name = net_bind::interface_holding(*local);
  // An awdl link's peer is the bridge's loopback listener: no interface to bind.
  const bool bridged = !local && peer.address().is_loopback();
  if (!interface_name && !bridged) co_return fail(PnError::transport("the group's interface is not up on this device"));
  // The check above leaves an unbridged dial with a name, so the dereference has a value.
  paths::ControlNetDialer dialer = bridged ? paths::ControlNetDialer(clock) : paths::ControlNetDialer(clock, *interface_name);
  // The peer is the sole candidate, so the probe has no other address to fall back on.
  auto probed = co_await paths::probe_candidates({control::Candidate{std::string(paths::kLanHost),
                                                                     paths::socket_addr_text(peer)}},
                                                 dialer, std::move(session), clock);
  if (!probed) co_return fail(probed.error());
  co_return std::move(probed->transport);
}

}  // namespace pn::peer_wifi_service

/*
 * Brings up a direct Wi-Fi link in the elected role and returns it only after a probe over the new
 * group succeeds. form() sends this device's capabilities, begins the formation, runs the role's
 * step with the service, probes the resulting address and reports the outcome. A confirmed probe
 * becomes a second wire of the returned mirror, next to the anchor. Transport errors get a common
 * prefix, while other kinds pass through unchanged so the caller can still tell them apart.
 */
#include "services/sessions/paths/direct_link.hpp"

#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "platform/peer_wifi/registry.hpp"
#include "services/sessions/paths/probe.hpp"

namespace pn::paths {
namespace {

constexpr std::string_view kNoBridge = "apple-to-apple direct links (awdl) need a byte bridge, and none is registered";

PnError no_link_possible(std::string_view who) {
  return PnError::transport(fmt::format("no direct Wi-Fi link is possible with device {} (capabilities)", who));
}

PnError wrapped(PnError e) {
  if (e.kind() != ErrorKind::Transport) return e;
  return PnError::transport(fmt::format("direct wi-fi link not formed: {}", e.message()));
}

// Races the probe against kGroupProbeLimit. Index 0 means the probe ended first, possibly with no
// transport; if the timer wins, the result is the same empty optional, so callers see one kind of
// "not confirmed".
boost::asio::awaitable<std::optional<ControlTransportHandle>> probe_within(DirectLinkFormation& service, PeerAddr addr,
                                                                           std::shared_ptr<Clock> clock) {
  using namespace boost::asio::experimental::awaitable_operators;
  const PeerAddr group_addr(addr.address(), kDataPlanePort);
  auto race = service.probe_group_peer(group_addr) || clock->sleep_for(kGroupProbeLimit);
  std::variant<std::optional<ControlTransportHandle>, bool> first = co_await std::move(race);
  if (first.index() == 0) co_return std::move(std::get<0>(first));
  co_return std::nullopt;
}

boost::asio::awaitable<Result<FormedDirectLink>> form(std::shared_ptr<DirectLinkInput> owned) {
  // The coroutine's shared pointer keeps the input alive across suspensions; `in`, `ctx` and
  // `service` are references that depend on it.
  DirectLinkInput& in = *owned;
  if (!in.context || !in.context->service) co_return fail(wrapped(no_link_possible("unknown")));
  PeerWifiContext& ctx = *in.context;
  DirectLinkFormation& service = *ctx.service;
  if (!platform::peer_wifi::adapter()) co_return fail(wrapped(no_link_possible(ctx.peer_device_id.substr(0, 8))));

  ControlMessage advert(in.local_caps);
  if (Status sent = co_await in.wire->send(advert); !sent) {
    if (sent.error().kind() == ErrorKind::Transport)
      co_return fail(wrapped(PnError::transport(
          fmt::format("control wire failed during the candidate exchange: {}", sent.error().message()))));
    co_return fail(sent.error());
  }
  if (Status begun = service.begin_formation(in.session_id, in.local_caps, in.peer_caps); !begun)
    co_return fail(wrapped(begun.error()));
  service.start_attempt(in.session_id, in.role);

  // Three outcomes stay distinct: empty for Awdl without a bridge, an error for a failed
  // formation, and an address to probe.
  std::optional<Result<PeerAddr>> group;  // none: the attempt has no link
  switch (in.role) {
    case peer_wifi::ElectedLane::Host: {
      Result<PeerAddr> addr = co_await service.host(in.session_id, in.wire);
      group = std::move(addr);
      break;
    }
    case peer_wifi::ElectedLane::Join: {
      Result<PeerAddr> addr = co_await service.join(in.session_id, in.wire);
      group = std::move(addr);
      break;
    }
    case peer_wifi::ElectedLane::Awdl:
      if (service.has_awdl_bridge()) {
        Result<PeerAddr> addr = co_await service.adopt_awdl(in.session_id);
        group = std::move(addr);
      } else {
        service.record_unbridged_awdl(in.session_id);
      }
      break;
  }
  std::optional<ControlTransportHandle> confirmed;
  if (group && *group) {
    std::optional<ControlTransportHandle> probed = co_await probe_within(service, **group, in.clock);
    confirmed = std::move(probed);
  }
  // Formed refers to the group alone: a group that came up but failed its probe is finished as
  // formed, yet Host and Join still send the failed notice for it.
  const bool formed = group && *group;
  service.finish_formation(in.session_id, formed);
  if ((!formed || !confirmed) && in.role != peer_wifi::ElectedLane::Awdl)
    co_await service.send_failed_notice(in.session_id, in.wire);

  if (!group) co_return fail(wrapped(PnError::transport(std::string(kNoBridge))));
  if (!*group) co_return fail(wrapped(group->error()));
  // Taken before the confirmation check so that the unconfirmed branch can drop the hold, and with
  // it the group, before returning its error.
  auto hold = service.take_group_hold(in.session_id);
  if (!confirmed) {
    hold.reset();
    co_return fail(wrapped(PnError::transport(
        "peer wi-fi group formed but the peer did not confirm on group subnet: the sending half returned no confirmed path")));
  }
  auto mirror = control::MirrorEngine::create(in.clock, in.anchor_class, in.anchor ? in.anchor : in.wire);
  mirror->add_wire(*confirmed);
  // The data plane uses the group address with kDataPlanePort, unless an Awdl bridge names its own
  // data listener.
  PeerAddr data_addr((*group)->address(), kDataPlanePort);
  if (in.role == peer_wifi::ElectedLane::Awdl)
    if (auto bridged = service.bridged_data_addr(in.session_id)) data_addr = *bridged;
  co_return FormedDirectLink{data_addr, std::move(mirror), std::move(hold), in.role};
}

}  // namespace

boost::asio::awaitable<Result<FormedDirectLink>> form_direct_link(DirectLinkInput input) {
  return form(std::make_shared<DirectLinkInput>(std::move(input)));
}

}  // namespace pn::paths

/*
 * Answers what the LAN discovery loops ask of the session: a runtime, this device's LAN address
 * and the identity its adverts carry. The runtime and the identity manager are held weakly and
 * locked at each call. Once they are gone, asking for the runtime panics, while asking for the
 * identity gives nothing.
 */
#include "session/discovery/program_host.hpp"

#include "domain/panic.hpp"
#include "identity/manager.hpp"
#include "platform/net_bind/net_bind.hpp"

namespace pn::discovery {

std::optional<boost::asio::ip::address_v4> InterfaceAddrSource::lan_ipv4() { return net_bind::local_lan_ipv4(); }

ProgramHost::ProgramHost(std::shared_ptr<DeviceDiscoveryContext> context, std::shared_ptr<AccountBridgeContext> bridge,
                         DiscoveryParts parts, std::shared_ptr<Clock> clock,
                         std::shared_ptr<UnicastTargetSource> targets)
    : context_(std::move(context)),
      bridge_(std::move(bridge)),
      runtime_(std::move(parts.runtime)),
      identity_(std::move(parts.identity)),
      addrs_(parts.addrs ? std::move(parts.addrs) : std::make_shared<InterfaceAddrSource>()),
      clock_(std::move(clock)),
      targets_(std::move(targets)) {}

SafeRuntime& ProgramHost::discovery_runtime() {
  auto runtime = runtime_.lock();
  if (!runtime) panic("discovery host used after the session ended");
  return *runtime;
}

std::optional<AdvertIdentity> ProgramHost::advert_identity() {
  auto identity = identity_.lock();
  if (!identity) return std::nullopt;
  auto id = identity->keystore()->account_identity();
  auto account = identity->account_id();
  auto cert = identity->self_cert();
  auto fp = identity->keystore()->tls_cert_fingerprint();
  // Each piece is dereferenced below, so one missing piece gives no identity at all instead of a
  // partial one.
  if (!id || !account || !cert || !fp) return std::nullopt;
  return AdvertIdentity{*account, id->account.public_key, id->device_seed, *cert, *fp};
}

}  // namespace pn::discovery

#pragma once
// The account bridge: account LAN discovery's runs over their host, whose
// adverts of roster devices become LAN sightings, and its hints: a device of
// this account that connected in from the LAN is shown there for 120 s after
// its last contact, and a pass every 30 s retires what expired and puts back
// what the list lost. Built after the sighting intake it feeds.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/clock/clock.hpp"
#include "ports/unified_device_listener.hpp"
#include "services/discovery/service.hpp"
#include "session/discovery/device_discovery.hpp"
#include "session/discovery/lan_rows.hpp"
#include "session/peers/peers.hpp"

namespace pn::discovery {

inline constexpr std::int64_t kHintTtlMs = 120'000;
inline constexpr std::int64_t kPassPeriodMs = 30'000;

bool is_expired(std::int64_t now, const AccountBridgeState::Entry& e, std::int64_t ttl_ms);

class AccountBridge final : public std::enable_shared_from_this<AccountBridge> {
 public:
  AccountBridge(std::shared_ptr<AccountBridgeContext> context, std::shared_ptr<DiscoveryHost> host,
                std::shared_ptr<DiscoveryService> lan, std::shared_ptr<unified::UnifiedHub> hub,
                std::shared_ptr<peers::Relations> relations, std::shared_ptr<peers::Addresses> addresses,
                std::shared_ptr<Clock> clock);

  // Account LAN discovery over the host: NoAccount without an identity, or
  // the socket's error; a running discovery is replaced.
  Status start_lan(std::shared_ptr<DiscoveryListener> listener);
  // Account LAN discovery's view of the program (`ProgramHost`), which a run holds weakly.
  const std::shared_ptr<DiscoveryHost>& host() const { return host_; }
  // A peer's connection came in from `remote`; ignored while discovery never
  // started (no hub).
  void on_inbound_sighting(const std::string& device_id, const boost::asio::ip::tcp::endpoint& remote);
  // One pass: expired entries retired (their LAN hints taken back), lost hints fed again.
  void retire_and_reassert();
  // A pass every 30 s until `stop` or the bridge is gone.
  static boost::asio::awaitable<void> hints_loop(std::weak_ptr<AccountBridge> bridge,
                                                 std::shared_ptr<std::atomic<bool>> stop);

 private:
  std::vector<UnifiedDevice> rows();

  const std::shared_ptr<AccountBridgeContext> context_;
  const std::shared_ptr<DiscoveryHost> host_;
  const std::shared_ptr<DiscoveryService> lan_;
  const std::shared_ptr<unified::UnifiedHub> hub_;
  const std::shared_ptr<peers::Relations> relations_;
  const std::shared_ptr<peers::Addresses> addresses_;
  const std::shared_ptr<Clock> clock_;
};

}  // namespace pn::discovery

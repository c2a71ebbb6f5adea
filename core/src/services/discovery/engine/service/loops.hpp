#pragma once
// The account advert's two loops: the sender (every 2 s by multicast, plus
// unicast to a few known addresses) and the receiver (checks each advert,
// keeps the devices heard, reports new, moved and silent ones).

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "domain/crypto/secret.hpp"
#include "services/discovery/engine/service/advert.hpp"
#include "services/discovery/engine/service/fault.hpp"
#include "ports/discovery_listener.hpp"
#include "wires/lan_discovery/socket.hpp"

namespace pn::discovery {

struct AdvertContext {
  std::string account_id;
  std::string own_fingerprint;
  std::shared_ptr<CertHolder> cert;
  crypto::PublicKey32 account_pub{};
  crypto::SecretKey32 signing_seed;  // zeroed when the context goes
  std::shared_ptr<Clock> clock;
  EdgeProbe edge;
  std::chrono::milliseconds send_period{2'000};
  std::chrono::milliseconds stale_window{30'000};
  std::chrono::milliseconds prune_interval{500};
  std::chrono::milliseconds recv_timeout{250};
  std::uint16_t control_port = kControlPort;
  std::uint16_t discovery_port = lan_discovery::kDiscoveryPort;
};

// Where the unicast supplement goes; at most 8 addresses.
class UnicastTargetSource {
 public:
  virtual ~UnicastTargetSource() = default;
  virtual std::vector<boost::asio::ip::address> targets() = 0;
};

inline constexpr std::uint32_t kUnicastMuteAfter = 5;
inline constexpr std::chrono::milliseconds kDropLogEvery{30'000};
inline constexpr std::size_t kDropLogSources = 256;

// Ends when the stop flag is set, or on a fatal error, which it sets the
// flag for and hands to the sink.
boost::asio::awaitable<void> run_advert_sender(std::shared_ptr<const AdvertContext> ctx,
                                               std::shared_ptr<lan_discovery::DiscoveryTransport> transport,
                                               StopFlag stop, std::shared_ptr<DiscoveryListener> sink,
                                               std::shared_ptr<UnicastTargetSource> targets);

boost::asio::awaitable<void> run_advert_receiver(std::shared_ptr<const AdvertContext> ctx,
                                                 std::shared_ptr<lan_discovery::DiscoveryTransport> transport,
                                                 StopFlag stop, SharedReplayGuard guard,
                                                 std::shared_ptr<DiscoveryListener> sink);

}  // namespace pn::discovery

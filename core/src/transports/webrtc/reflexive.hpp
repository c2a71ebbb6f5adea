#pragma once
// The device's own "server-p2p" candidate for a candidate exchange: the
// first local candidate that gathering as a peer connection of this device
// would gather (its ICE agent alone: no session is ever made of it),
// remembered per LAN IPv4 address so repeated exchanges on one network cost
// nothing.

#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "domain/named_mutex.hpp"
#include "transports/webrtc/peer.hpp"

namespace pn::transports::webrtc {

inline constexpr std::chrono::milliseconds kProbeWait{5'000};

struct ReflexiveEntry {
  std::optional<boost::asio::ip::address_v4> lan_ipv4;
  std::string lane;     // "server-p2p"
  std::string address;  // "{address}:{port}"
};

struct ReflexiveCache {
  Mutex<std::optional<ReflexiveEntry>> slot{"reflexive cache lock"};
};

using LanIpv4 = std::function<std::optional<boost::asio::ip::address_v4>()>;

// ("server-p2p", address) or nothing; never fails.
boost::asio::awaitable<std::optional<std::pair<std::string, std::string>>> probe_reflexive(ReflexiveCache& cache,
                                                                                          const WebRtcEnv& env,
                                                                                          const LanIpv4& lan_ipv4);

}  // namespace pn::transports::webrtc

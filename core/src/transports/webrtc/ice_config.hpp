#pragma once
// What a WebRTC peer connection of this device may use: the STUN and TURN
// servers (the signalling side's cached credential first, the relay
// settings as fallback), the two environment switches, and the interface
// and address filters that decide which local addresses yield candidates.
// Everything is read afresh for every connection built.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "domain/crypto/secret.hpp"

namespace pn::transports::webrtc {

struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  crypto::SecretBytes credential;
};

// At most two entries: the STUN one first, then the TURN one.
struct IceServers {
  std::vector<IceServer> entries;
};

// A copy of the signalling side's cached TURN credential.
struct CachedTurn {
  std::string username;
  crypto::SecretBytes password;
  std::vector<std::string> uris;
  std::string mode;  // "lt-cred", "secret" or empty for anything else
  std::int64_t fetched_at = 0;  // Unix seconds
  std::int64_t ttl_secs = 0;
};
using TurnCacheReader = std::function<std::optional<CachedTurn>()>;

// "1", "on", "yes", "true" after trimming and lower-casing ASCII.
bool switch_value(std::optional<std::string_view> value);
bool force_relay();
bool force_webrtc();

// The environment's value, or the relay settings' for the TURN password
// when start-up installed them.
std::optional<std::string> relay_env(std::string_view name);

// The pieces of a comma list that begin with "stun:".
std::vector<std::string> split_stun_urls(std::string_view list);
bool is_turn_uri(std::string_view uri);
std::vector<std::string> split_turn_uris(std::string_view list);

inline constexpr std::string_view kDefaultStunHost = "stun.invalid";

std::vector<std::string> stun_urls();
std::optional<IceServer> turn_server(const TurnCacheReader& cache, std::int64_t now_s);
IceServers ice_servers(const TurnCacheReader& cache, std::int64_t now_s);
// "{} stun, {} turn".
std::string ice_summary(const IceServers& servers);

bool interface_allowed(std::string_view name);
// Fixed when a connection is built: the deny-set snapshot and whether the
// STUN list was empty (loopback then allowed).
struct AddressFilter {
  std::set<boost::asio::ip::address> denied;
  bool loopback_ok = false;
  bool operator()(const boost::asio::ip::address& a) const;
};

// The ICE transport policy: relay when forced and a TURN URL is present;
// nothing (with the two standard-error lines) when forced and none is.
enum class IcePolicy : std::uint8_t { All, Relay };
std::optional<IcePolicy> choose_policy(const IceServers& servers);
inline constexpr std::string_view kForcedRelayNoTurn =
    "PN_FORCE_RELAY set but no usable TURN server configured (relay-only ICE has no relay to use)";

// Writes one "[pellun/webrtc] ..." line to standard error.
void print_line(std::string_view text);

}  // namespace pn::transports::webrtc

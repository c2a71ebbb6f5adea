#pragma once
// The LAN rung: a control anchor over the peer's LAN control address, once
// the address is known and reachable, with this device's seal-salt advert
// as the first line; the order in which a short dial tries its three rungs;
// and that dial.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/clock/clock.hpp"
#include "services/sessions/outbound/ladder.hpp"

namespace pn::outbound {

inline constexpr std::chrono::seconds kLanDialLimit{8};
inline constexpr std::chrono::seconds kFreshLanAddress{15};

// What the LAN rung asks of the core.
class LanRungHost {
 public:
  virtual ~LanRungHost() = default;
  // The peer's LAN control address (pairing table, service lookup, quick share).
  virtual std::optional<boost::asio::ip::tcp::endpoint> peer_control_addr(const std::string& peer) = 0;
  // This device has a local IPv4 from which LAN peers can be reached.
  virtual bool lan_reachable() = 0;
  virtual ControlMessage seal_salt_advert_for_peer(const std::string& peer) = 0;
  // The control dialer (its own connect limit is 5 s).
  virtual boost::asio::awaitable<Result<ControlTransportHandle>> dial_control(boost::asio::ip::tcp::endpoint addr) = 0;
};

// L1 to L6. The transport is dropped when its first line fails.
boost::asio::awaitable<RungOutcome> open_lan_rung(LanRungHost& host, std::string peer, Clock& clock);

// The pairing peer-address entry: the address (if any) and when it was recorded.
struct PeerAddrEntry {
  std::optional<boost::asio::ip::tcp::endpoint> addr;
  std::int64_t recorded_ms = 0;  // monotonic
};
std::vector<Rung> lan_rung_order(const std::string& peer, const std::optional<PeerAddrEntry>& entry, std::int64_t now_ms);

// What the short dial asks of the core besides the rungs themselves.
struct LanDialHost {
  std::function<RungOutcome(Rung)> open_rung;
  std::function<bool()> ble_handle_known;
  std::function<bool()> pairing_addr_known;
};
Result<ControlAnchor> dial_lan_anchor(const std::string& peer, const std::vector<Rung>& order, const LanDialHost& host);

}  // namespace pn::outbound

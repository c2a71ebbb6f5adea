#pragma once
// The formation handshake over the transfer's sealed control anchor, in the
// elected role: the host brings the group up, sends its credentials and
// waits for the joiner's address on the group; the joiner waits for the
// credentials, checks them, joins and announces its address. Every wait on
// the peer is bounded (20 s without news, 120 s in all) and the peer may
// extend it with keep-waiting notices. The group's psk is never logged.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "platform/clock/clock.hpp"
#include "platform/peer_wifi/port.hpp"
#include "ports/transports/control_transport.hpp"
#include "services/peer_wifi/formation_state.hpp"

namespace pn::peer_wifi {

inline constexpr std::uint16_t kGroupControlPort = 53318;
inline constexpr std::uint64_t kHostLinkNoticeMs = 35'000;
inline constexpr std::uint64_t kJoinLinkNoticeMs = 65'000;
inline constexpr std::int64_t kJoinAddressLimitMs = 15'000;
inline constexpr std::int64_t kJoinAddressPollMs = 100;

// What every step of one attempt works with.
struct FormationSteps {
  LinkKey key;  // the peer, the attempt's generation and lane
  std::string session_id;
  ControlTransportHandle wire;
  std::shared_ptr<platform::peer_wifi::PeerWifiPort> port;
  std::shared_ptr<Clock> clock;
  LinkTable table;
  control::PeerWifiCapsAdv local_caps;
};

// One "peer-wifi-forming" line; a failed send is only logged.
boost::asio::awaitable<void> send_keep_waiting(ControlTransportHandle wire, const std::string& session_id,
                                               std::string_view stage, std::uint64_t wait_ms);

// The peer's next line that is not a keep-waiting notice, or the wait's error text.
boost::asio::awaitable<std::variant<ControlMessage, std::string>> await_reply(const FormationSteps& steps,
                                                                              std::string_view stage);

using platform::peer_wifi::GroupCredentials;
// The credentials as they travel, and back (band and addressing normalised).
control::PeerWifiCreds creds_line(const GroupCredentials& creds, const std::string& session_id);
GroupCredentials creds_of(const control::PeerWifiCreds& line);

// Host: the joiner's address on the group subnet.
boost::asio::awaitable<std::variant<PeerAddr, PeerWifiError>> run_host(FormationSteps steps);
// Joiner: the host's address and port on the group.
boost::asio::awaitable<std::variant<PeerAddr, PeerWifiError>> run_join(FormationSteps steps);

}  // namespace pn::peer_wifi

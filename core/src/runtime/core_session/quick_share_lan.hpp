#pragma once
// The LAN lane of quick share: the showing side's beacon (the window's
// rendezvous token on UDP 53320 every 2 s, which also takes the window down
// at its expiry), the seeking side's beacon listener, and the quick-code
// request over TCP.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "domain/named_mutex.hpp"
#include "domain/pn_error.hpp"
#include "platform/clock/clock.hpp"
#include "services/pairing/live/sender.hpp"
#include "services/quick_share/link.hpp"
#include "session/quick_share/ble_rendezvous.hpp"

namespace pn {
class CoreSession;
}

namespace pn::quick_lan {

inline constexpr std::uint16_t kQuickBeaconPort = 53320;
inline constexpr std::int64_t kBeaconIntervalMs = 2'000;

// Starts the beacon of the window with this code (an earlier one stops).
// Without a socket the window is announced by nothing on the LAN (logged).
void start_beacon(CoreSession& s, const std::string& code, const std::array<std::uint8_t, 8>& token,
                  std::int64_t expiry_ms);

// The seeking side: the first address whose beacon carried the token.
class CodeSeek {
 public:
  std::optional<boost::asio::ip::tcp::endpoint> take() { return std::exchange(*sighting.lock(), std::nullopt); }
  void stop() { stopped->store(true); }
  // Stores the sender (port 53318) when the datagram is the token's text
  // and no sighting is held.
  void offer(std::string_view datagram, const boost::asio::ip::address& from);

  std::string expected;  // the token's 16 lowercase hex characters
  Mutex<std::optional<boost::asio::ip::tcp::endpoint>> sighting{"quick sighting lock"};
  std::shared_ptr<std::atomic<bool>> stopped = std::make_shared<std::atomic<bool>>(false);
};

Result<std::shared_ptr<CodeSeek>> start_listener(CoreSession& s, const std::array<std::uint8_t, 8>& token);

}  // namespace pn::quick_lan

namespace pn::quick_code {

inline constexpr std::int64_t kAskLimitMs = 10'000;

// Sends the request as the first line of a new connection and returns the
// one line answered; Transport "no device answered that quick-share code — ..."
// when nothing comes within 10 s.
boost::asio::awaitable<Result<std::string>> ask_over_tcp(std::shared_ptr<Clock> clock, boost::asio::ip::tcp::endpoint addr,
                                                         std::string code);

}  // namespace pn::quick_code

namespace pn::quick_share {

// InvalidArgument once the link is past `exp` + 60 s.
Result<PreparedSender> prepare_sender(CoreSession& s, const QuickShareQr& qr, bool typed);

// Prepares the quick-send sender from the link and starts its lane: the
// link's first LAN address dialled, else the Bluetooth rendezvous armed with
// the link's token; the peer's device id.
Result<std::string> begin_from_payload(CoreSession& s, QuickShareQr qr, bool typed);

}  // namespace pn::quick_share

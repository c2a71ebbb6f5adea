#pragma once
// The LAN lane of quick share: the showing side's beacon (the window's
// rendezvous token on UDP 53320 every 2 s, which also takes the window down
// at its expiry), the seeking side's beacon listener, and the quick-code
// request over TCP. The quick-share service runs them.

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

namespace pn::lan_discovery {
class DiscoveryTransport;
}

namespace pn::quick_share {
class QuickShare;
}

namespace pn::quick_lan {

inline constexpr std::uint16_t kQuickBeaconPort = 53320;
inline constexpr std::int64_t kBeaconIntervalMs = 2'000;

// The showing side's beacon of the window with this code on `socket` until
// the window is no longer the armed one or `stop` is set; the window is
// taken down at its expiry.
boost::asio::awaitable<void> beacon_task(std::shared_ptr<quick_share::QuickShare> quick,
                                         std::shared_ptr<lan_discovery::DiscoveryTransport> socket,
                                         std::shared_ptr<Clock> clock, std::shared_ptr<std::atomic<bool>> stop,
                                         std::string code, std::string text, std::int64_t expiry_ms);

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

// Offers every datagram read on `socket` to the seek until it is stopped.
boost::asio::awaitable<void> listen_task(std::shared_ptr<CodeSeek> seek,
                                         std::shared_ptr<lan_discovery::DiscoveryTransport> socket);

}  // namespace pn::quick_lan

namespace pn::quick_code {

inline constexpr std::int64_t kAskLimitMs = 10'000;

// Sends the request as the first line of a new connection and returns the
// one line answered; Transport "no device answered that quick-share code — ..."
// when nothing comes within 10 s.
boost::asio::awaitable<Result<std::string>> ask_over_tcp(std::shared_ptr<Clock> clock, boost::asio::ip::tcp::endpoint addr,
                                                         std::string code);

}  // namespace pn::quick_code


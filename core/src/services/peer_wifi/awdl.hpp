#pragma once
// The awdl lane's steps of a formation attempt: both devices' adoption
// tokens go to the platform's awdl link, the link is armed and the bridge's
// link-up check polled until the peer stream is there (20 s at most), and a
// bridge's error becomes the attempt's failure. Which bridge the lane
// multiplexer then opens (serving or dialing) is the caller's.

#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "domain/pn_error.hpp"
#include "domain/wire/control/path_messages.hpp"
#include "platform/awdl/byte_bridge.hpp"
#include "platform/clock/clock.hpp"
#include "services/peer_wifi/formation_state.hpp"

namespace pn::peer_wifi::awdl {

inline constexpr std::int64_t kLinkUpLimitMs = 20'000;
inline constexpr std::chrono::milliseconds kLinkUpPoll{100};

// A bridge counts as registered when the registry holds both the byte bridge
// and a platform awdl link to carry it.
bool has_bridge(platform::awdl::AwdlRegistry& registry);

// StageFailed("awdl", "this formation attempt carries no adoption token")
// unless both records carry a token; else the registered link (if any) gets both.
std::optional<PeerWifiError> adoption_token(platform::awdl::AwdlRegistry& registry,
                                            const control::PeerWifiCapsAdv& local,
                                            const control::PeerWifiCapsAdv& peer);

// Arms the registered link, then polls the bridge's link-up check every
// 100 ms; StageFailed("awdl", "no peer link within 20s") when it never comes.
boost::asio::awaitable<std::optional<PeerWifiError>> adopt(platform::awdl::AwdlRegistry& registry,
                                                           std::shared_ptr<Clock> clock);

// A bridge's error as the attempt's failure: StageFailed("awdl", its text).
PeerWifiError display_error(const PnError& error);

}  // namespace pn::peer_wifi::awdl

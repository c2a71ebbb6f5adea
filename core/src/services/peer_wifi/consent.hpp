#pragma once
// The user's consent to a direct Wi-Fi link for one transfer: not needed
// where the link leaves the user's Wi-Fi alone or the user picked it on the
// page; refused at once for a peer declined less than 180 s ago; otherwise
// one prompt to the page, answered through respond_peer_wifi_consent within
// 30 s. The wait counts toward the send ladders' prompt-wait total.

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "ports/transports/control_transport.hpp"
#include "services/peer_wifi/formation.hpp"

namespace pn::peer_wifi {

inline constexpr std::chrono::milliseconds kConsentAnswerLimit{30'000};
inline constexpr std::uint64_t kConsentNoticeMs = 35'000;

struct ConsentRequest {
  std::string peer_id;
  std::string session_id;  // 32 lowercase hex
  ElectedLane lane = ElectedLane::Host;
  control::PeerWifiCapsAdv local_caps;
  // The user picked peer Wi-Fi for this transfer on the page.
  bool picked_on_page = false;
  // The receiving device tells the peer first that it is asking (over `wire`).
  bool receiving = false;
  ControlTransportHandle wire;
};

// True when the link may be formed.
boost::asio::awaitable<bool> await_consent(Formation& formation, ConsentRequest request);

}  // namespace pn::peer_wifi

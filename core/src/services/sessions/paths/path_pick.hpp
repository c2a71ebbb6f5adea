#pragma once
// The guided pick of the send path: given the offer set, it agrees one lane
// with this device's user (guided steps) and with the receiver ("path-hold",
// "path-switch"), asks for consent before data would go over the internet,
// and stops the send when either side declines. Every question has its time
// limit; the exchange with the receiver shares one decision deadline.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/pn_error.hpp"
#include "domain/wire/control/path_messages.hpp"
#include "platform/clock/clock.hpp"
#include "ports/transports/control_transport.hpp"
#include "services/peer_wifi/lanes.hpp"
#include "services/sessions/guidance/state.hpp"

namespace pn::paths {

inline constexpr std::chrono::milliseconds kDecisionDeadline{120'000};
inline constexpr std::chrono::milliseconds kQuestionLimit{30'000};

struct PickInput {
  std::shared_ptr<guidance::Registry> guidance;  // the session's negotiations
  std::string key;  // the session id text
  std::vector<Lane> offer;
  std::vector<Lane> picker_lanes;
  peer_wifi::LaneElection election = peer_wifi::NoLane{};
  bool peer_wifi_context = false;
  std::string local_id;
  std::string peer_id;
  std::function<control::PeerWifiCapsAdv()> fresh_local_caps;  // for a re-election
  control::PeerWifiCapsAdv local_caps;
  control::PeerWifiCapsAdv peer_caps;  // the receiver's latest advert
  GuidedMechanism assist = GuidedMechanism::Unassisted;
  std::optional<std::string> enable_text;
  ControlTransportHandle wire;
  std::int64_t deadline_ms = 0;
  std::shared_ptr<Clock> clock;
  std::function<boost::asio::awaitable<bool>(std::string session_id, peer_wifi::ElectedLane role)> await_wifi_consent;
  // Time the user took to answer questions, added up (nanoseconds, saturating).
  std::shared_ptr<std::atomic<std::uint64_t>> prompt_wait_ns;
};

struct PickResult {
  enum class End : std::uint8_t { Proceed, Declined, NoConsent };
  End end = End::Proceed;
  guidance::DeclineSide side = guidance::DeclineSide::None;
  std::vector<Lane> offer;  // narrowed to the agreed lane, or as left
  control::PeerWifiCapsAdv peer_caps;
  std::optional<peer_wifi::ElectedLane> role;  // this device's role when peer-wifi stays
};

boost::asio::awaitable<Result<PickResult>> guided_pick(PickInput input);

}  // namespace pn::paths

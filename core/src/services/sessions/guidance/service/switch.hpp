#pragma once
// The path switch both sides send: one "path-switch" on the session's control
// wire, numbered by the negotiation's switch counter.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/wire/control/path_messages.hpp"
#include "ports/transports/control_transport.hpp"
#include "services/sessions/guidance/state.hpp"

namespace pn::guidance {

enum class SwitchReason : std::uint8_t { Blocked = 0, UserChoice = 1, PeerDeclined = 2, TransferDeclined = 3 };

// "blocked", "user-choice", "peer-declined", "transfer-declined".
std::string_view switch_reason_text(SwitchReason reason);
std::optional<SwitchReason> parse_switch_reason(std::string_view text);

struct PathSwitchRequest {
  std::vector<std::string> offers;  // lane texts
  std::optional<control::PeerWifiCapsAdv> caps;
  std::string session_id;
  ControlTransportHandle wire;
  Lane lane = Lane::LanDirect;
  SwitchReason reason = SwitchReason::UserChoice;
};

// True when the message went out; a failed send empties the session's
// reported lanes in `registry`. The switch number is used either way.
boost::asio::awaitable<bool> send_path_switch(std::shared_ptr<Registry> registry, PathSwitchRequest request);

}  // namespace pn::guidance

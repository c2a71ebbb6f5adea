#pragma once
// The two numberings of "LAN" a send meets: a ladder rung (what the ladder
// tries, in the caller's order) and an anchor class (the wire under an
// opened anchor, the control wire kind). They differ in value; the ladder
// converts a rung to the class of the anchor it opens in one place only,
// `anchor_class_for`.

#include <cstdint>
#include <optional>
#include <string_view>

#include "ports/transports/control_transport.hpp"

namespace pn::outbound {

enum class Rung : std::uint8_t { Ble = 0, Lan = 1, Server = 2, FriendServer = 3 };

// The wire under an opened anchor: Ble 0, ServerSignal 1, Lan 2.
using AnchorClass = ControlWireKind;

// "Ble", "Lan", "Server", "FriendServer", as the log field `rung` prints them.
std::string_view rung_name(Rung rung);
// "Ble", "ServerSignal", "Lan".
inline std::string_view class_name(AnchorClass c) { return wire_kind_name(c); }

// The class of the anchor a rung opens: both server rungs ride the
// signalling relay.
AnchorClass anchor_class_for(Rung rung);

// The marker of a failure in the ladder's state: the rung that did not open,
// or this value when an opened anchor stranded the exchange.
inline constexpr std::uint8_t kStrandedMarker = 255;

}  // namespace pn::outbound

#pragma once
// The seal-salt advert this device hands a peer: its boot salt, its device
// key and the proof over them under the peer's lane key.

#include <array>
#include <cstdint>
#include <string>

#include "domain/wire/control/session_messages.hpp"
#include "platform/clock/clock.hpp"

namespace pn {
class Keystore;
class ControlService;
}  // namespace pn

namespace pn::control {

// Without a nearby identity or a lane to the peer, the salt alone.
SealSaltAdv own_salt_advert(ControlService& control, const Keystore& keystore,
                            const std::array<std::uint8_t, 16>& boot_salt, Clock& clock, const std::string& peer_id);

}  // namespace pn::control

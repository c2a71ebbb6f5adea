#pragma once
// The deployment's STUN and TURN settings for the WebRTC transport. The
// desktop's start-up writes the server addresses and the user into the
// process environment (PN_WEBRTC_STUN, PN_WEBRTC_TURN, PN_WEBRTC_TURN_USER)
// and hands the TURN password over here instead, so that it never sits in
// the environment that child processes inherit.

#include <optional>
#include <string>

namespace pn::relay {

struct RelaySettings {
  std::string stun;
  std::string turn;
  std::string turn_user;
  std::string turn_pass;
};

// Replaces the process-wide settings.
void set_relay_settings(RelaySettings settings);

// The settings start-up installed, or nothing (a core opened by a tool).
std::optional<RelaySettings> relay_settings();

}  // namespace pn::relay

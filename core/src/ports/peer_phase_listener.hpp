#pragma once
// The per-peer phases as the desktop hears of them: the transfer phase with
// a peer and the state of the BLE link to it, each with the process-wide
// generation the record was built with. The records travel through the
// phase slot (domain/sm/phase_listener.hpp); the forwarder that drains it
// calls this interface from the core's blocking pool, one record at a time.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "domain/sm/phase_listener.hpp"

namespace pn {

enum class BleLinkPhase : std::uint8_t { Down, Dialing, Up, UpAuth, Abandoned };

// The link-state texts a record may carry: the page's own ("down",
// "dialing", "up", "up-auth", "abandoned") or the BLE link table's state
// names ("Dialing", "Up", "UpAuth", "Unproven", "Abandoned"); an unproven
// link counts as authenticated. Nothing for any other text.
inline std::optional<BleLinkPhase> ble_link_phase_from_text(std::string_view t) {
  if (t == "down") return BleLinkPhase::Down;
  if (t == "dialing" || t == "Dialing") return BleLinkPhase::Dialing;
  if (t == "up" || t == "Up") return BleLinkPhase::Up;
  if (t == "up-auth" || t == "UpAuth" || t == "Unproven") return BleLinkPhase::UpAuth;
  if (t == "abandoned" || t == "Abandoned") return BleLinkPhase::Abandoned;
  return std::nullopt;
}

class PeerPhaseListener {
 public:
  virtual ~PeerPhaseListener() = default;
  virtual void on_transfer_phase(std::string peer_device_id, sm::PeerPhase phase, std::uint64_t generation) = 0;
  virtual void on_link_state(std::string peer_device_id, BleLinkPhase phase, std::uint64_t generation) = 0;
};

}  // namespace pn

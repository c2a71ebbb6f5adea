#pragma once
// The diagnostic snapshot: a read-only document of the live core, built one
// registry at a time, copying under each lock and building rows after it is
// released. Per-session locks are only tried.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace pn {
class ClipboardService;
class ControlService;
class PairingService;
class PeerMirrorRegistry;
namespace sm {
class PeerTransferTable;
}
namespace sessions {
class ReceiverList;
}
namespace pair_state {
class PairStateService;
}
namespace nearby_send {
class NearbySendService;
}
namespace wires::ble {
class BleControlService;
}
}  // namespace pn

namespace pn::session::introspect {

// The registries the snapshot reads; none is written.
struct DiagnosticSources {
  std::optional<std::string> device_id;
  pair_state::PairStateService& pair_state;
  PairingService& pairing;
  // Whose each BLE link is (the peers service's answer).
  std::function<std::optional<std::string>(const std::string& conn_id)> ble_conn_peer;
  const std::array<std::uint8_t, 16>& boot_seal_salt;
  ControlService& control;
  wires::ble::BleControlService* ble;
  PeerMirrorRegistry& mirrors;
  nearby_send::NearbySendService& sends;
  sessions::ReceiverList& receivers;
  sm::PeerTransferTable& peer_transfers;
  ClipboardService& clipboard;
};

nlohmann::json diagnostic_snapshot(const DiagnosticSources& s);

}  // namespace pn::session::introspect

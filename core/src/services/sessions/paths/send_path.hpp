#pragma once
// The send path driver: over the control anchor of a send it exchanges
// network candidates with the receiver, probes the receiver's LAN candidates,
// builds the lanes both sides can use, agrees one with the user and the
// receiver (the guided pick) and turns it into a data path: a confirmed LAN
// data address, a direct Wi-Fi link, or the server-assisted path the caller
// opens itself. Everything it waits for is bounded.
//
// Callers (the nearby send driver, the same-account send) run it once per
// send with the open anchor; it is the only reader of the wire meanwhile.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/crypto/secret.hpp"
#include "domain/pn_error.hpp"
#include "domain/wire/control/control_message.hpp"
#include "platform/clock/clock.hpp"
#include "ports/transports/control_transport.hpp"
#include "services/control/engine/mirror.hpp"
#include "services/control/lan_watch_host.hpp"
#include "services/sessions/paths/direct_link.hpp"

namespace pn::guidance {
class Registry;
}

namespace pn::paths {

inline constexpr std::chrono::milliseconds kCandidatesWait{15'000};
inline constexpr std::string_view kServerP2p = "server-p2p";

// The transport factory's two force switches.
struct ForceSwitches {
  bool webrtc = false;  // PN_FORCE_WEBRTC
  bool relay = false;   // PN_FORCE_RELAY
  // Set and "1", "on", "yes" or "true" once trimmed and lower-cased.
  static ForceSwitches from_environment();
};

struct SendPathInput {
  control::SessionId16 session_id{};
  crypto::SecretKey32 session_key;
  ControlWireKind anchor_class = ControlWireKind::Lan;  // Ble, ServerSignal or Lan
  std::optional<std::string> anchor_label;
  ControlTransportHandle wire;  // the exchange runs here (sealed when the caller sealed it)
  // The anchor as it was opened: the first wire of a LanDirect mirror, which
  // the caller then seals whole. Unset: `wire` is that first wire.
  ControlTransportHandle anchor;
  std::vector<control::Candidate> own_candidates;
  // This device's WebRTC candidate material, when it can take server-p2p.
  std::optional<control::Candidate> webrtc_candidate;
  std::shared_ptr<control::lan_watch::CandidateProber> prober;
  ForceSwitches force;
  std::optional<PeerWifiContext> peer_wifi;
  std::shared_ptr<Clock> clock;
  // The session's negotiations, where the page's path commands answer the pick.
  std::shared_ptr<guidance::Registry> guidance;
  // The send ladder's prompt wait total (nanoseconds); optional.
  std::shared_ptr<std::atomic<std::uint64_t>> prompt_wait_ns;
};

// What the receiver sent during the exchange.
struct ExchangeResult {
  control::Candidates candidates;
  std::optional<control::SealSaltAdv> seal_salt;  // the latest advert; its reader checks freshness
  std::optional<control::PeerWifiCapsAdv> peer_wifi_caps;
};

struct LanConfirmed {
  PeerAddr data_addr;
  std::shared_ptr<control::MirrorEngine> mirror;
};
struct SendPathOutcome {
  enum class Kind : std::uint8_t { Confirmed, Mirror, UnknownPeer };
  Kind kind = Kind::Mirror;
  // Confirmed: one of the two.
  std::optional<LanConfirmed> lan;
  std::optional<FormedDirectLink> direct_link;
  ExchangeResult exchange;
};

boost::asio::awaitable<Result<SendPathOutcome>> drive_send_path(SendPathInput input);

}  // namespace pn::paths

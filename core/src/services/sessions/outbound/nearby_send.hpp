#pragma once
// The outbound nearby send to a paired device over an open control anchor:
// the send path (candidates, probes, the lane pick), the control seal, the
// paired hello and ack, and the registered sender session it ends with. A
// coroutine on the core runtime: its asynchronous steps are the host's
// awaitables, its other host calls return at once.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "domain/crypto/primitives.hpp"
#include "domain/pn_error.hpp"
#include "domain/named_mutex.hpp"
#include "ports/transfer_event_listener.hpp"
#include "ports/transports/control_transport.hpp"
#include "services/sessions/outbound/kinds.hpp"
#include "services/sessions/outbound/ladder.hpp"
#include "services/sessions/outbound/nearby_handshake.hpp"
#include "services/sessions/outbound/nearby_tasks.hpp"
#include "services/sessions/paths/probe.hpp"
#include "services/sessions/paths/send_path.hpp"
#include "services/sessions/sender/session.hpp"

namespace pn::outbound {

// The ids of the outbound nearby sends whose driver runs; a "candidates"
// line for one of them is the peer's reply, not a new inbound session. The
// set is held by shared handle: the diagnostics read it weakly.
class ActiveSendIds {
 public:
  using Set = Mutex<std::set<std::string>>;
  void insert(const std::string& id) { ids_->lock()->insert(id); }
  void remove(const std::string& id) { ids_->lock()->erase(id); }
  bool contains(const std::string& id) { return ids_->lock()->count(id) != 0; }
  const std::shared_ptr<Set>& set() const { return ids_; }

 private:
  std::shared_ptr<Set> ids_ = std::make_shared<Set>("active outbound send ids lock");
};

// The pairing record as the driver reads it.
struct NearbyPairing {
  std::string peer_name;  // the label the guidance registry shows
  PairingKeys keys;
  std::array<std::uint8_t, 32> peer_tls_cert_fp{};
};

struct LocalNearbyIdentity {
  crypto::SecretKey32 device_seed;
  crypto::PublicKey32 device_pub{};
  std::string tls_fp_hex;  // 64 lowercase hex
};

// How the pairing service took a receiver's unknown-peer answer.
struct UnknownPeerVerdict {
  bool ignored_unauthenticated = false;
  PnError error = PnError::transport("peer replied unknown-peer");
};

// What the driver asks of the core, split by who needs what: the same-account
// send reaches the guidance, the path and the session side only, the anchor
// ladder a session id. The asynchronous steps are awaitables; the rest return
// at once, so each may be called on a runtime worker.

// The guidance negotiation of the send; its guided steps go to the listener.
class SendGuidance {
 public:
  virtual ~SendGuidance() = default;
  virtual void begin_negotiation(const std::string& key, std::optional<std::string> label,
                                 std::shared_ptr<TransferEventListener> listener) = 0;
  virtual void end_negotiation(const std::string& key) = 0;
  // The wire class the send's control rides on, for a blocked wait that
  // cannot deliver a path switch to decide by.
  virtual void record_control_lane(const std::string& /*key*/, AnchorClass /*cls*/) {}
};

class SendIdentity {
 public:
  virtual ~SendIdentity() = default;
  virtual Result<LocalNearbyIdentity> nearby_identity() = 0;
  virtual Result<SessionId> random_session_id() = 0;
};

// The control seal around the anchor wire.
class SendSeal {
 public:
  virtual ~SendSeal() = default;
  virtual bool ble_handle_known(const std::string& peer) = 0;
  // Takes the seal-salt advert recorded for the peer's BLE connection.
  virtual void accept_ble_salt_advert(const std::string& peer) = 0;
  // The control seal for the peer around `inner`, keyed from the pairing.
  virtual ControlTransportHandle seal_for_peer(const std::string& peer, const PairingKeys& keys,
                                               ControlTransportHandle inner) = 0;
  virtual void accept_salt_advert(const std::string& peer, const control::SealSaltAdv& advert) = 0;
};

class SendPathRunner {
 public:
  virtual ~SendPathRunner() = default;
  // This device's LAN control address as "lan-host" candidates.
  virtual std::vector<control::Candidate> own_candidates() = 0;
  // The send path over the (sealed or plain) anchor wire; the host adds its
  // prober, clock, switches and the prompt-wait total.
  virtual boost::asio::awaitable<Result<paths::SendPathOutcome>> run_send_path(paths::SendPathInput input) = 0;
  // This device's "server-p2p" candidate from the reflexive probe; none
  // where no WebRTC transport runs or nothing was gathered.
  virtual boost::asio::awaitable<std::optional<control::Candidate>> webrtc_candidate() = 0;
  // What the send path needs to form a direct Wi-Fi group with the peer,
  // confirmed under the transfer's key; none where no peer Wi-Fi service runs.
  virtual std::optional<paths::PeerWifiContext> peer_wifi_for(const std::string& /*peer*/,
                                                              paths::ProbeSession /*session*/) {
    return std::nullopt;
  }
};

// How the pairing service takes the peer's standing and its unknown-peer answer.
class SendPeerVerdicts {
 public:
  virtual ~SendPeerVerdicts() = default;
  virtual bool is_unpair_guarded(const std::string& peer) = 0;
  virtual PnError unpaired_peer_error(const std::string& peer) = 0;
  virtual UnknownPeerVerdict unknown_peer(const std::string& peer, const std::optional<std::string>& ble_id) = 0;
};

class SendHandshake {
 public:
  virtual ~SendHandshake() = default;
  // The paired hello, then the ack with its checks and the probe.
  virtual boost::asio::awaitable<Status> send_hello(ControlTransportHandle wire, control::SessionHello hello) = 0;
  virtual boost::asio::awaitable<Result<std::string>> await_ack(ControlTransportHandle wire, PairingKeys keys,
                                                                SessionId session_id) = 0;
};

// What the sender session is built from and hangs on.
class SendSessionSide {
 public:
  virtual ~SendSessionSide() = default;
  // Mirror events of the session reach the listener; the mirror becomes the peer's.
  virtual void record_peer_mirror(const std::string& peer, const std::string& session_hex,
                                  const std::shared_ptr<control::MirrorEngine>& mirror,
                                  std::shared_ptr<TransferEventListener> listener) = 0;
  // Starts the LAN watch of the send over the peer's mirror (a no-op
  // without a "lan-host" candidate).
  virtual void start_send_bridge(const std::shared_ptr<control::MirrorEngine>& mirror, SendBridge bridge) = 0;
  virtual NearbySessionParts session_parts() = 0;
};

// Everything of the above the core's side of a send gives.
class NearbySendWire : public SendGuidance,
                       public SendIdentity,
                       public SendSeal,
                       public SendPathRunner,
                       public SendPeerVerdicts,
                       public SendHandshake,
                       public SendSessionSide {};

// The driver's whole view: the wire side and the running sends' ids.
class NearbySendHost : public NearbySendWire {
 public:
  virtual ActiveSendIds& active_send_ids() = 0;
};

struct NearbySendRequest {
  std::string peer;  // 64 lowercase hex
  ControlTransportHandle anchor;
  AnchorClass anchor_class = AnchorClass::Lan;
  NearbyPairing pairing;
  std::vector<control::NearbyFileDesc> files;
  std::shared_ptr<TransferEventListener> listener;
  std::optional<std::string> ble_connection_id;
  std::optional<SessionId> session_id;  // a resumed send's own id
};

using SendHandlePtr = std::unique_ptr<sessions::SendSessionHandle>;

// The sealing rule: BLE always, the relay never, LAN with a BLE handle.
bool anchor_is_sealed(AnchorClass cls, bool ble_handle_known);

// The unknown-peer text names the peer by its first 16 bytes.
std::string unknown_peer_unauthenticated_text(const std::string& peer);

boost::asio::awaitable<Result<SendHandlePtr>> drive_nearby_send(NearbySendHost& host, NearbySendRequest request);

// After every driver run: a relay anchor whose peer is offline takes the
// peer's relay presence away.
inline constexpr std::string_view kSignalPeerOffline = "signal: peer offline";
bool peer_went_offline(AnchorClass cls, const PnError* error);

}  // namespace pn::outbound

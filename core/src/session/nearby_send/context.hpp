#pragma once
// What the nearby send service asks of the program: the hosts of one send
// (`NearbySendContext`, built by `SendHosts` over the rest of this file),
// the calls a send's hosts make that no service answers yet (`SendSeams`),
// the rungs other families open (`SendRungs`) and the stores, parts and
// services of the session a send works over (`SendDeps`). Who a device is
// and where it is are asked of the peers service, what a send asks of a
// Bluetooth LE link of the BLE service.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "domain/pn_error.hpp"
#include "domain/sm/peer_transfer.hpp"
#include "identity/manager.hpp"
#include "platform/async_runtime/safe_runtime.hpp"
#include "platform/clock/clock.hpp"
#include "ports/storage_backend.hpp"
#include "services/control/lan_watch.hpp"
#include "services/control/mirror_registry.hpp"
#include "services/control/own_salt_advert.hpp"
#include "services/control/service.hpp"
#include "services/pairing/pairing_service.hpp"
#include "services/sessions/guidance/state.hpp"
#include "services/sessions/outbound/ladder.hpp"
#include "services/sessions/outbound/lane_heal.hpp"
#include "services/sessions/outbound/nearby_send.hpp"
#include "services/sessions/sender/start.hpp"
#include "session/ble/ble.hpp"
#include "session/peer_wifi/peer_wifi_service.hpp"
#include "transfer/history_store.hpp"
#include "transports/webrtc/paths.hpp"

namespace pn::quick_share {
class QuickShare;
}

namespace pn::nearby_send {

class NearbySendService;

class NearbySendContext {
 public:
  virtual ~NearbySendContext() = default;
  virtual Clock& clock() = 0;
  virtual SafeRuntime& runtime() = 0;

  // The label of a quick share with it that ended ("" when it had none).
  virtual std::optional<std::string> ended_quick_share(const std::string& device_id) = 0;

  // The wire side of one send the driver runs, holding what it uses until
  // dropped; nothing once the program closes.
  virtual std::shared_ptr<outbound::NearbySendWire> wire() = 0;
  // The anchor ladder of one send; without a pairing the peer is a device
  // of this account. Its sends come back through the service.
  virtual std::unique_ptr<outbound::LadderHost> ladder_host(NearbySendService& service,
                                                            std::optional<outbound::NearbyPairing> pairing) = 0;
  // Blocking: a parked send's retry dials the peer's LAN anchor.
  virtual Result<outbound::ControlAnchor> dial_lan_anchor(const std::string& peer) = 0;
  // A relay anchor whose peer is offline: its relay presence goes.
  virtual void peer_offline(const std::string& peer) = 0;
  // The history and standing a finished run is booked by.
  virtual std::shared_ptr<sessions::SendBookkeeping> books() = 0;
  virtual std::shared_ptr<sessions::PeerStanding> standing() = 0;
  // The lane heal of a send to another device of this account; none once closing.
  virtual std::shared_ptr<outbound::HealHost> heal() = 0;
};

// What a send's hosts ask of the program that no service answers yet.
class SendSeams {
 public:
  virtual ~SendSeams() = default;
  // What the hosts of a send hold while the send uses them, so the program
  // stays up under it; none once the program is closing.
  virtual std::shared_ptr<void> hold() = 0;
  // This device's LAN address, when it has one.
  virtual std::optional<boost::asio::ip::address_v4> lan_ipv4() = 0;
  // The LAN candidate watcher of a send's mirror, and what it probes through.
  virtual void start_lan_watcher(const std::shared_ptr<control::MirrorEngine>& mirror,
                                 control::lan_watch::WatchSpec spec) = 0;
  virtual std::shared_ptr<control::lan_watch::CandidateProber> candidate_prober() = 0;
  // The transfer history changed: whoever listens for it then hears it.
  virtual void history_changed() = 0;
  // A device a key exchange proved to belong to an account.
  virtual void record_proven_device_account(const std::string& device_id, const std::string& account_id) = 0;
};

// The rungs and the peer's state that other families keep.
class SendRungs {
 public:
  virtual ~SendRungs() = default;
  // Blocking: the relay anchor of the signalling server (to a device of
  // this account, or a friend's); nothing when the rung did not open.
  virtual Result<std::optional<ControlTransportHandle>> open_server_anchor(const std::string& peer,
                                                                           bool same_account) = 0;
  virtual bool has_signal_url() = 0;
  // The peer's relay presence goes.
  virtual void peer_offline(const std::string& peer) = 0;
  // An announced address that failed its check.
  virtual void drop_lan_candidate(const std::string& peer, const boost::asio::ip::tcp::endpoint& addr) = 0;
  // The trust refresh the lane heal runs (the roster, the friends, their keys).
  virtual std::shared_ptr<outbound::HealHost> heal() = 0;
};

// The session's stores and parts a send reads and writes, and the other
// services it asks.
struct SendDeps {
  std::shared_ptr<Clock> clock;
  std::shared_ptr<SafeRuntime> runtime;
  std::shared_ptr<IdentityManager> identity;  // the key store inside
  std::shared_ptr<ControlService> control;
  std::shared_ptr<PeerMirrorRegistry> mirrors;
  std::shared_ptr<sm::PeerTransferTable> transfers;
  std::shared_ptr<PairingService> pairing;
  std::shared_ptr<quick_share::QuickShare> quick_share;
  // The negotiations the page's path commands reach.
  std::shared_ptr<guidance::Registry> guidance;
  std::shared_ptr<TransferHistoryStore> history;
  std::shared_ptr<StorageBackend> storage;
  std::filesystem::path history_file;
  // This device's seal-salt advert for a peer, handed over the LAN rung.
  std::shared_ptr<control::SaltAdverts> salt_adverts;
  // The BLE service's side of a send: the Ble rung (blocking), a link's
  // vouching for a peer with no record, the peer's seal-salt advert and a
  // link stranded under an exchange.
  std::shared_ptr<ble_service::SendLinks> ble;
  // The WebRTC data path; none: no "server-p2p" lane is offered.
  std::shared_ptr<transports::webrtc::WebRtcPaths> webrtc;
  // The direct Wi-Fi group of a transfer; none: no "peer-wifi" lane is offered.
  std::shared_ptr<peer_wifi_service::PeerWifiService> peer_wifi;
};

}  // namespace pn::nearby_send

#pragma once
// What the receive side asks of the program: the calls no service answers
// yet (`ReceiveDriversContext`) and the stores and parts of the session it
// works over (`ReceiveDeps`). Who a device is comes from the peers service,
// the pair-state lines from the pair-state engine.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/pn_error.hpp"
#include "domain/sm/peer_transfer.hpp"
#include "domain/wire/control/control_message.hpp"
#include "identity/cert/device_cert.hpp"
#include "identity/manager.hpp"
#include "platform/async_runtime/safe_runtime.hpp"
#include "platform/clock/clock.hpp"
#include "ports/storage_backend.hpp"
#include "ports/transports/control_transport.hpp"
#include "services/control/mirror_registry.hpp"
#include "services/control/own_salt_advert.hpp"
#include "services/control/service.hpp"
#include "services/pairing/pairing_service.hpp"
#include "services/sessions/guidance/state.hpp"
#include "services/sessions/live_receivers.hpp"
#include "services/sessions/receiver/receiver_state.hpp"
#include "session/peer_wifi/peer_wifi_service.hpp"
#include "session/settings/settings.hpp"
#include "transfer/history_store.hpp"
#include "transports/webrtc/paths.hpp"

namespace pn::pairing {
class LocalIdentitySource;
}
namespace pn::profile_gossip {
class ProfileGossip;
}
namespace pn::quick_share {
class QuickShare;
}

namespace pn::friends {
class ReceiveGate;
}

namespace pn::receive_drivers {

class ReceiveDriversContext {
 public:
  virtual ~ReceiveDriversContext() = default;
  // What an inbound session's host holds while it runs, so the program
  // stays up under it; none once the program is closing.
  virtual std::shared_ptr<void> hold() = 0;
  // A sibling's seed-epoch announce, answered over its sealed wire;
  // `pending`: the certificate of a sibling admitted pending the chain.
  virtual boost::asio::awaitable<Status> answer_seed_epoch(ControlTransportHandle sealed, std::string peer,
                                                           control::SeedEpoch message,
                                                           std::optional<SignedCertBody> pending) = 0;
  // A device a session proved to belong to the account.
  virtual void note_device_account(const std::string& device, const std::string& account) = 0;
  // The transfer history changed: whoever listens for it then hears it.
  virtual void history_changed() = 0;
  // This device as a pairing on the control port shows it.
  virtual std::shared_ptr<pairing::LocalIdentitySource> pairing_identity() = 0;
  // An offer, an answer or a read receipt the device proved itself for.
  virtual void offer_line(ControlMessage line, std::string peer) = 0;
};

class AcceptSlot;

// The session's stores and parts the receive side reads and writes.
struct ReceiveDeps {
  std::shared_ptr<Clock> clock;
  std::shared_ptr<SafeRuntime> runtime;
  std::shared_ptr<IdentityManager> identity;  // the key store inside
  std::shared_ptr<ControlService> control;
  std::shared_ptr<PeerMirrorRegistry> mirrors;
  std::shared_ptr<sm::PeerTransferTable> transfers;
  std::shared_ptr<PairingService> pairing;
  std::shared_ptr<quick_share::QuickShare> quick_share;
  std::shared_ptr<profile_gossip::ProfileGossip> gossip;
  // This device's seal-salt advert, the reply to a paired peer's.
  std::shared_ptr<control::SaltAdverts> salt_adverts;
  // The negotiations the page's path commands reach.
  std::shared_ptr<guidance::Registry> guidance;
  std::shared_ptr<TransferHistoryStore> history;
  std::shared_ptr<StorageBackend> storage;
  std::filesystem::path history_file;
  // Where a running receiver is registered; none: nowhere.
  sessions::ReceiverList* receivers = nullptr;
  // Processes known to have ended (the data folder's previous holder).
  std::vector<long> ended_processes;
  // Where received files go when the start names no directory: the settings'.
  std::shared_ptr<settings::DownloadDirSetting> download_dir;
  // Who a friend's session is and whether it asks the user; none: no
  // friend is recognised and every friend session asks.
  std::shared_ptr<friends::ReceiveGate> gate;
  // Where a connection that opens with "clipboard-hello" goes; none: refused.
  std::shared_ptr<sessions::ClipboardConnections> clipboard;
  // The WebRTC data path; none: no "server-p2p" offer is answered.
  std::shared_ptr<transports::webrtc::WebRtcPaths> webrtc;
  // Where the files of a fetched clipboard clip go; none: to the downloads.
  std::shared_ptr<sessions::SinkInterceptor> clip_files;
  // The direct Wi-Fi group of a transfer; none: every peer Wi-Fi request is refused.
  std::shared_ptr<peer_wifi_service::PeerWifiService> peer_wifi;
  // The session-hello replay cache every receive path shares, the BLE
  // links' included; none: one of its own.
  std::shared_ptr<sessions::ReplayCache> hello_replay;
  // The accept context and its refresh, which the account change and the
  // seed-epoch exchange take too; none: one of its own.
  std::shared_ptr<AcceptSlot> accept;
};

}  // namespace pn::receive_drivers

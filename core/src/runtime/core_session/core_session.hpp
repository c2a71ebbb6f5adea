#pragma once
// CoreSession: the core's one long-lived object. It owns the runtime, the
// device identity, the stores and every registry of mutable state, each
// behind its own named lock. CoreSession::open builds it from the data
// directory; commands reach it through a shared handle, background work
// through weak handles that end it once the session is gone.
//
// Members are declared in the order the open builds them: each depends only
// on those above it. After the open nothing is reassigned, so the session
// itself needs no lock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "domain/crypto/offer_seal.hpp"
#include "domain/named_mutex.hpp"
#include "domain/pn_error.hpp"
#include "domain/record/stores.hpp"
#include "domain/version.hpp"
#include "platform/fs/dir_lock.hpp"
#include "domain/sm/peer_transfer.hpp"
#include "identity/keystore/store.hpp"
#include "identity/manager.hpp"
#include "identity/roster_store.hpp"
#include "obs/journal/journal.hpp"
#include "platform/async_runtime/notify.hpp"
#include "platform/async_runtime/safe_runtime.hpp"
#include "platform/clock/clock.hpp"
#include "ports/storage_backend.hpp"
#include "session/webrtc/webrtc_service.hpp"
#include "session/peer_wifi/peer_wifi_service.hpp"
#include "session/lan_book/lan_address_book.hpp"
#include "session/mailbox/fetch.hpp"
#include "services/control/seal_lanes.hpp"
#include "runtime/core_session/neighbours.hpp"
#include "runtime/core_session/platform_adapters.hpp"
#include "runtime/core_session/registries.hpp"
#include "session/path_guidance/path_guidance.hpp"
#include "session/roster/roster_verbs.hpp"
#include "session/service_stack.hpp"
#include "session/tracked_tasks.hpp"
#include "ports/session_owner.hpp"
#include "services/account_link/link_state.hpp"
#include "services/account_link/server_base.hpp"
#include "services/account_link/link_book.hpp"
#include "services/clipboard/clipboard_service.hpp"
#include "services/control/lan_watch_host.hpp"
#include "services/control/mirror_registry.hpp"
#include "services/control/service.hpp"
#include "services/friends/contact_store.hpp"
#include "services/friends/friend_events.hpp"
#include "services/groups/group_store.hpp"
#include "services/pairing/pairing_service.hpp"
#include "transfer/history_store.hpp"
#include "wires/server_api/ops_mailbox.hpp"

namespace pn {

class TransferEventListener;
namespace control {
struct NearbyFileDesc;
class SaltAdverts;
}
namespace sessions {
class SendSessionHandle;
struct OutgoingFile;
}  // namespace sessions
namespace outbound {
enum class Rung : std::uint8_t;
}
namespace receive_drivers {
struct NearbyReceiverOptions;
}
using receive_drivers::NearbyReceiverOptions;
namespace offers {
class OfferService;
class OfferLanes;
class OfferSends;
class OfferVerbs;
class OfferSendVerbs;
}  // namespace offers
namespace sightings {
class LanSightings;
}
namespace friend_lan {
class FriendBeacons;
}
namespace seed_epoch {
class SeedEpochService;
}
namespace account_move {
class AccountMoveService;
}
namespace account_change {
class AccountChanges;
class AccountChangeService;
}  // namespace account_change
namespace share {
class ShareLinks;
class ShareLinksService;
class ShareVerbs;
class ShareListener;
struct ShareCreated;
}  // namespace share
namespace quick_share {
class QuickShare;
class QuickShareService;
class QuickShareVerbs;
}
namespace enroll {
class EnrollService;
class EnrollVerbs;
}
namespace pairing {
class LocalIdentitySource;
}
namespace nearby_pairing {
class NearbyPairingService;
class PairingVerbs;
}
namespace ble_service {
class BleService;
}  // namespace ble_service

namespace device_removal {
struct RemovalRequest;
}
namespace wires::ble {
class BleControlService;
}

class DiscoveryListener;
class UnifiedDeviceListener;
struct UnifiedDevice;
namespace unified {
class UnifiedHub;
}
namespace discovery {
class AccountBridge;
class DeviceDiscovery;
class DiscoveryService;
class UnicastTargetSource;
}  // namespace discovery
namespace lan_discovery {
class DiscoverySocket;
class LocalAddrSource;
}
namespace lan_book {
class LanBookService;
}
namespace profile_gossip {
class ProfileGossip;
}
namespace clipboard_sync {
class ClipboardSync;
class ClipboardVerbs;
}
namespace receive_drivers {
class ReceiveDrivers;
class ReceiveVerbs;
}
namespace nearby_send {
class NearbySendService;
class SendVerbs;
}
namespace signal_service {
class SignalService;
class SignalVerbs;
}  // namespace signal_service
namespace account_server {
class AccountServerService;
class AccountServerVerbs;
}
namespace account {
class AccountService;
class AccountVerbs;
}
namespace revocation {
class RevocationService;
}
namespace settings {
class SettingsService;
class SettingsVerbs;
}
namespace peers {
class PeersService;
class Relations;
}
namespace roster_service {
class RosterService;
}
namespace nearby_lan {
class NearbyLanService;
class NearbyLanVerbs;
}
namespace pair_state {
class PairStateEngine;
class PairStateService;
class PairStateVerbs;
}
namespace groups {
class GroupsService;
class GroupsVerbs;
}
namespace mailbox {
class MailboxService;
class FriendMailboxSender;
class MailboxVerbs;
class FriendMailboxVerbs;
}
namespace friends {
class FriendsService;
class FriendsVerbs;
struct FriendBooks;
}
namespace recovery {
class EscrowServer;
}

inline constexpr std::string_view kCoreVersion = kVersion;
inline constexpr std::string_view kCoreTarget = "pn::svc::core";

struct OpenOptions {
  std::filesystem::path data_dir;
  // Where received files go; "downloads" inside the data directory when
  // empty or when it cannot be created.
  std::optional<std::filesystem::path> download_dir;
  std::uint8_t download_dir_flag = 0;
  std::shared_ptr<Clock> clock;         // the system clock when empty
  // The file storage of the data directory; the local file system when empty.
  std::shared_ptr<StorageBackend> storage;
  KeystoreOptions keystore;             // the fallback passphrase from PN_KEYSTORE_PASSPHRASE when unset
  crypto::RandomSource* random = nullptr;  // the OS random source when null
  // The per-user directory holding the data plane's scratch directories;
  // the user's runtime or temporary root when empty.
  std::filesystem::path scratch_root;
  obs::journal::Journals* journals = nullptr;  // the process journals when null
  // The boot line goes out only at the first open in the process; tests
  // that open many sessions in one process may ask for it every time.
  bool boot_line_every_open = false;
  Neighbours neighbours;
  // Called once the session is built (platform_adapters.hpp).
  PlatformAdapters platform;
};

struct IdentityIds {
  std::string account_id;
  std::string device_id;
  crypto::SecretKey32 signing_seed;
};

// One element of the device list: the certificate body (CBOR) and its signature.
using DeviceCert = SignedCertBody;

// The roster listener: `RosterListener` (session/roster/roster_verbs.hpp).

class CoreSession : public std::enable_shared_from_this<CoreSession>,
                    public SessionOwner,
                    public control::lan_watch::LanWatchHost {
 public:
  // Opens the session from the data directory, the only way to build one.
  static Result<std::shared_ptr<CoreSession>> open(OpenOptions options);

  struct Parts;  // what the open hands over
  explicit CoreSession(Parts parts);
  ~CoreSession();
  CoreSession(const CoreSession&) = delete;
  CoreSession& operator=(const CoreSession&) = delete;

  // ---- paths, identity, runtime -------------------------------------------------
  const std::filesystem::path& data_dir() const { return data_dir_; }
  Clock& clock() const { return *clock_; }
  const std::shared_ptr<Clock>& clock_handle() const { return clock_; }
  StorageBackend& storage() const { return *storage_; }
  const std::shared_ptr<StorageBackend>& storage_handle() const { return storage_; }
  IdentityManager& identity_manager() const { return *identity_; }
  const std::shared_ptr<IdentityManager>& identity_manager_handle() const { return identity_; }
  Keystore& keystore() const { return *identity_->keystore(); }
  SafeRuntime& runtime() const { return *runtime_; }
  obs::journal::Journals& journals() const { return *journals_; }
  const std::array<std::uint8_t, 16>& boot_seal_salt() const { return boot_seal_salt_; }
  const Neighbours& neighbours() const { return neighbours_; }

  // ---- roster and device list ---------------------------------------------------
  // The roster store, its snapshot and names, the page's roster listener.
  roster_service::RosterVerbs& roster_service() const;

  // ---- identity and peer lookups ------------------------------------------------
  std::optional<AccountIdentity> identity();
  std::optional<IdentityIds> identity_ids();
  // Who a device or an account is to this one, its records and its
  // addresses: the peers service.
  peers::PeersService& peers() const { return *peers_; }
  const std::shared_ptr<peers::PeersService>& peers_handle() const { return peers_; }
  // Who a device or an account is to this one, as the commands ask it.
  peers::Relations& relations() const;

  // ---- account link -------------------------------------------------------------
  // The account link with the times kept beside it (the account server's).
  account_link::LinkBook& link_book() const { return *link_book_; }
  revocation::RevocationService& revocations() const { return *revocations_; }

  // ---- account services (forwarded to session/account) --------------------------
  account::AccountVerbs& account() const;
  GroupStoreCell& group_store() const { return *groups_; }
  FriendEvents& friend_events() const { return *friend_events_; }
  // The contacts store's changes, the friend relations, the refresh and the
  // key pins; made by the open.
  friends::FriendsVerbs& friends() const;
  groups::GroupsVerbs& groups() const;
  // The mailbox: items waiting for this device, their download and
  // completion, files left for another device of the account.
  mailbox::MailboxVerbs& mailbox() const;
  // Files for a friend through the mailbox under one batch reference, with
  // their send receipts (`send_via_mailbox`, `send_files`).
  mailbox::FriendMailboxVerbs& friend_mailbox() const;
  // One listed item into the download directory (session/mailbox/fetch.hpp).
  Result<MailboxFetch> fetch_mailbox_item_blocking(const std::string& item_id,
                                                   const std::filesystem::path& download_dir);

  // ---- app settings -------------------------------------------------------------
  // The app settings with the PIN and the presence switch, the download
  // directory and the transfer history with its retention window.
  settings::SettingsVerbs& settings() const;
  void notify_settings_changed();
  static void rearm_presence(std::weak_ptr<CoreSession> weak);
  void set_offer_listener(std::shared_ptr<TransferOfferListener> listener);
  void notify_offer_listener_history_changed();

  // ---- lifecycle ------------------------------------------------------------------
  // The owner's close: the services stop on the caller's thread, newest
  // first, then the owner lets go of its handle and hears when the session
  // is gone, whoever let go of it last, its runtime ended. Internal "the
  // closed session is still held {} ms after its close" when something
  // keeps it longer. Never on a runtime thread.
  static Status close(std::shared_ptr<CoreSession> session,
                      std::chrono::milliseconds limit = std::chrono::seconds(30));
  void on_app_foreground(bool foreground);

  // ---- signalling server ---------------------------------------------------------
  // The session's signalling service (the `Presence` the verbs reach).
  signal_service::SignalService* signal_service() const { return signal_.get(); }
  // The signalling client and the heartbeat as the page and the tools drive them.
  signal_service::SignalVerbs* signalling() const;
  // The account server: the self-healing client, the link it writes, the
  // registration; the roster seam is in the neighbours unless the open was given one.
  account_server::AccountServerVerbs& account_server_service() const;

  // ---- transfer history -------------------------------------------------------------
  // Marks a received record seen once and, with read receipts on, starts
  // the receipt to its sender's device on a thread of its own.
  Status mark_transfer_seen(const std::string& id);

  // ---- device removal -------------------------------------------------------------
  // Blocks on the server and the kept siblings: never on a runtime thread.
  // The account rotation of a removal over its host of the session's services
  // (session/account/removal_host); the new account id.
  Result<std::string> rotate_account_identity(const device_removal::RemovalRequest& request);

  // ---- local wipe and enrollment ----------------------------------------------------
  // The local wipe with this session as its host (wipe_host.cpp); the
  // session stays open without an account.
  Status wipe_local_stores();
  // The LAN enrollment service (offers, discovery, joins); made by the open.
  enroll::EnrollService& enroll() const { return *enroll_service_; }
  // Enrollment as the page drives it.
  enroll::EnrollVerbs& enrollment() const;

  // ---- transfer offers (offer_verbs.cpp) -----------------------------------------------
  // Offers at both ends, the post-accept ladder and the sending side's books.
  offers::OfferService& offers() const { return *offers_; }
  // The offers as the page's commands reach them.
  offers::OfferVerbs& transfer_offers() const;
  // The sends to a friend and those that follow accepted offers.
  offers::OfferSendVerbs& offer_sends() const;
  // An offer, an answer or a read receipt from the authenticated device.
  void on_offer_line(const ControlMessage& line, const std::string& peer_device_id);

  // ---- guided path ------------------------------------------------------------------
  bool has_pending_offer_sender(const std::string& offer_id);
  bool has_live_ble_link(const std::string& peer_id);

  // ---- tasks --------------------------------------------------------------------------
  // Spawns on the runtime and keeps the handle in the task list, pruning
  // finished ones first.
  void spawn_tracked(boost::asio::awaitable<void> task);
  std::size_t tracked_task_count();
  // The rotation record to a kept sibling, the session held only weakly; a
  // failure is logged and heals on the next same-account contact.
  static void deliver_rotation_to_sibling(std::weak_ptr<CoreSession> weak, const std::string& device_id);

  // ---- nearby pairing (the nearby pairing service's) ---------------------------------
  // The pairing verbs, the control port and the pairing flow's hooks; made by the open.
  nearby_pairing::PairingVerbs& nearby_pairing() const;
  // This device as pairings show it; nothing without a nearby identity.
  std::shared_ptr<pairing::LocalIdentitySource> pairing_identity();
  // The Bluetooth LE service's (session/ble/ble_service.hpp says what it does).
  Status retry_connect(const std::string& device_key);

  // ---- nearby sends (nearby_send_glue.cpp; the rest is nearby_send()'s) ---------------
  // Opens a send session to a device for these files: the anchor ladder, the
  // send path and the paired hello; nothing has moved yet. The ladder walks
  // `rungs` when given, else the dial order for the device. A task on the
  // session's runtime, awaited from any executor.
  boost::asio::awaitable<Result<std::shared_ptr<sessions::SendSessionHandle>>> open_nearby_send_session(
      std::string device_id, std::vector<control::NearbyFileDesc> files,
      std::shared_ptr<TransferEventListener> listener,
      std::optional<std::vector<outbound::Rung>> rungs = std::nullopt);
  // Runs an opened session's transfer to its end (blocking).
  Status run_send_session(const sessions::SendSessionHandle& handle, std::vector<sessions::OutgoingFile> files);
  // The peer was seen again: retries its parked send on a thread of its own.
  bool resume_parked_send(const std::string& peer_device_id);
  // ---- share links ----------------------------------------------------------------
  // The created shares, their verbs and the progress listener.
  share::ShareVerbs& shares() const;

  // ---- quick share (quick_share_verbs.cpp; the rest is quick_share_service()'s) -------
  void set_quick_share_listener(std::shared_ptr<QuickShareListener> listener);
  // Cancels the window and ends every quick-share session ("local-end").
  void end_quick_share();

  // ---- unpairing ----------------------------------------------------------------
  // Removes the pairing, queues the proven notice for the peer and reports
  // "unpaired" when a record was removed; whether one was.
  bool unpair_device(const std::string& peer_id);

  // ---- device discovery (discovery_verbs.cpp) ---------------------------------------
  // NoAccount without an identity, or the socket's error; a running
  // discovery is replaced.
  Status start_discovery(std::shared_ptr<DiscoveryListener> listener);
  void stop_discovery();
  bool is_discovering();
  // After an account change or a wipe.
  void restart_discovery();
  std::vector<UnifiedDevice> list_unified_devices();
  void set_unified_listener(std::shared_ptr<UnifiedDeviceListener> listener);
  void set_server_presence(const std::string& device_id, bool online, const std::optional<std::string>& name);
  lan_book::LanBookService& lan_book() const;
  // Device discovery: the unified list, account LAN discovery, the book.
  discovery::DeviceDiscovery& device_discovery() const { return *device_discovery_; }
  // Account LAN discovery's runs and host, and the hints of devices of this account that connected in.
  discovery::AccountBridge& account_bridge() const { return *account_bridge_; }
  void remember_lan_address(const std::string& device_id, const boost::asio::ip::address& ip, std::int64_t now_ms);
  std::optional<boost::asio::ip::tcp::endpoint> control_addr_for(const std::string& device_id);
  // At most 8 addresses the adverts also go to by unicast.
  std::vector<boost::asio::ip::address> unicast_targets(bool dark);
  // The same as a source the advert loops ask at every tick (weakly held).
  std::shared_ptr<discovery::UnicastTargetSource> unicast_target_source(bool dark);
  // Where this device's LAN interface is, for the discovery sockets.
  std::shared_ptr<lan_discovery::LocalAddrSource> local_addr_source();
  // This session's seal salt for a peer, with the time and the MAC under the
  // peer's lane key when this device has a key and the peer a lane; the
  // families that open a lane take it at open.
  const std::shared_ptr<control::SaltAdverts>& salt_adverts() const { return salt_adverts_; }
  // The unified list as the roster verbs touch it: the configured neighbour,
  // else the session's own registry.
  std::shared_ptr<UnifiedDevices> unified_devices();
  // A discovery socket of its own on `port`, over the session's local
  // addresses; a refused group join fails the open.
  Result<std::shared_ptr<lan_discovery::DiscoverySocket>> open_discovery_socket(std::uint16_t port);

  // ---- diagnostics --------------------------------------------------------------------
  nlohmann::json diagnostic_snapshot();

  // ---- session owner ------------------------------------------------------------------
  // Each returns a step that has run nothing yet; it holds the session while
  // its driver runs and lets go of it afterwards.
  asio::awaitable<void> handle_pair_state_line(PairStateLine line) override;
  asio::awaitable<void> run_pair_state_heartbeat(std::string peer_id, ControlTransportHandle transport) override;
  asio::awaitable<Status> run_same_account_receive(SameAccountReceiveInput input) override;
  asio::awaitable<Status> run_nearby_receive(NearbyReceiveInput input) override;

  // The receive side behind them: the receiver, its caches and the drivers; made by the open.
  receive_drivers::ReceiveDrivers& receive_drivers() const { return *receive_drivers_; }
  // The send side: sender sessions, running drivers, parked sends; made by the open.
  nearby_send::NearbySendService& nearby_send() const { return *nearby_send_; }
  // The receiver and the parked sends as the page and the tools drive them.
  receive_drivers::ReceiveVerbs& nearby_receiver() const;
  nearby_send::SendVerbs& nearby_sends() const;
  // What follows an account change under this device; made by the open.
  account_change::AccountChanges& account_changes() const;
  // The pair-state exchange and its tables; made by the open.
  pair_state::PairStateEngine& pair_state_engine() const { return *pair_state_; }
  pair_state::PairStateService& pair_state_service() const;
  // The pair-state exchange as the tools feed it.
  pair_state::PairStateVerbs& pair_state_exchange() const;

  // ---- LAN candidate watchers -----------------------------------------------------------
  std::shared_ptr<SafeRuntime> lan_watch_runtime() override { return runtime_; }
  // Forwards each probe to the prober installed at that moment; holds the
  // slot, never the session.
  std::shared_ptr<control::lan_watch::CandidateProber> candidate_prober() override;
  std::shared_ptr<UnifiedHookSlot> unified_hook_slot() override { return pairing->unified_hook; }
  std::shared_ptr<async_runtime::Notify> lan_watch_wakeup() override { return lan_watch_wakeup_; }
  void set_candidate_prober(std::shared_ptr<control::lan_watch::CandidateProber> prober);

 private:
  friend struct SessionOpener;

  // Paths and time. The data folder's lock is released last, after every
  // other member is gone.
  const fs_util::DirLock data_dir_lock_;
  const std::filesystem::path data_dir_;
  const std::shared_ptr<Clock> clock_;
  const std::shared_ptr<StorageBackend> storage_;
  obs::journal::Journals* const journals_;
  Neighbours neighbours_;  // completed by the open, then only read

 public:
  // Identity: the key store inside the manager, then the roster with its
  // slot and listener.
  const std::shared_ptr<IdentityManager> identity_;
  const std::shared_ptr<roster_service::RosterService> roster_;
  RosterCache& roster_cache() const;
  const std::array<std::uint8_t, 16> boot_seal_salt_;

  // The runtime every core task runs on.
  const std::shared_ptr<SafeRuntime> runtime_;

  // The pair-state engine with its tables, over the services its sources
  // hold weakly; made by the open before anything can reach it.
 private:
  std::shared_ptr<pair_state::PairStateEngine> pair_state_;

 public:
  const std::shared_ptr<sm::PeerTransferTable> peer_transfers;
  const std::shared_ptr<ClipboardService> clipboard;
  // ---- clipboard sync ------------------------------------------------------------
  // The switch, the publish of a copy, the fetch of a remote files clip
  // (readers then wait on the clip's streams, clipboard->streams()) and the
  // re-send of a history row.
  clipboard_sync::ClipboardVerbs& clipboard_sync() const;
  // A sibling's LAN sighting arms a back-fill of the last local clip; its loss re-arms it.
  void clipboard_sighted(const std::string& device_id);
  void clipboard_lost(const std::string& device_id);
  const std::shared_ptr<PairingService> pairing;
  // Quick share on the pairing service (its windows, sessions and hooks),
  // installed by the open before the sides that take it.
  const std::shared_ptr<quick_share::QuickShare>& quick_share() const { return quick_share_; }
  quick_share::QuickShareVerbs& quick_share_service() const;
  // The control seal service: its lanes come from this device's identity and
  // the pairing keys the pairing service installs (seal_lanes), its floors
  // from the data directory; the boot seal salt is its half of every salt.
  const std::shared_ptr<control::DeviceSealLanes> seal_lanes;
  const std::shared_ptr<ControlService> control;
  // Each peer's mirror engines, weakly.
  const std::shared_ptr<PeerMirrorRegistry> peer_mirrors;

  // Stores loaded at open. The friend graph's are the friends service's
  // books, which this session reads through the same locks.
  const std::shared_ptr<friends::FriendBooks> friend_books;
  Mutex<ContactStore>& contact_store;
  Mutex<std::unordered_map<std::string, std::vector<FriendDevice>>>& friend_device_ids;
  Mutex<BoundedMap<std::string>>& proven_device_accounts;
  const std::shared_ptr<TransferHistoryStore> transfer_history;

  // Registries, by the subsystem that fills them.
  // The page's offer listener; the services that tell the page share its slot.
  const std::shared_ptr<OfferListenerSlot> offer_listener_slot = std::make_shared<OfferListenerSlot>("offer listener lock");
  OfferListenerSlot& offer_listener = *offer_listener_slot;
  NearbyRegistries nearby;
  // The BLE control wire: its plane, link table, dials and sweeper; the
  // Bluetooth LE service's, which the open builds.
  std::shared_ptr<wires::ble::BleControlService> ble_control;
  // Path negotiations of every transfer, both sides and the page's answers.
  const std::shared_ptr<path_guidance::PathGuidance> guidance = std::make_shared<path_guidance::PathGuidance>(clock_);
  // The page's answers to them, as the transfer commands give them.
  path_guidance::GuidanceVerbs& path_answers() const { return *guidance; }

  // Device discovery's unified registry with its listener, and account LAN
  // discovery: handles of the device-discovery service's (the open sets them).
  std::shared_ptr<unified::UnifiedHub> unified_hub;
  std::shared_ptr<discovery::DiscoveryService> discovery;
  // Nearby discovery: visibility, the advertiser, the nearby scan and what
  // the LAN sightings leave behind; made by the open.
  nearby_lan::NearbyLanService& nearby_lan() const { return *nearby_lan_; }
  // Nearby discovery as the page's commands and the tools drive it.
  nearby_lan::NearbyLanVerbs& nearby_discovery() const;
  // The LAN sighting intake and its loss path, over the services above; made by the open.
  sightings::LanSightings& lan_sightings() const { return *lan_sightings_; }
  // The beacons this device announces and the resolution of those it hears; made by the open.
  friend_lan::FriendBeacons& friend_beacons() const { return *friend_beacons_; }

 private:
  // Every LAN candidate watcher listens to it to cut a wait short.
  const std::shared_ptr<async_runtime::Notify> lan_watch_wakeup_ = std::make_shared<async_runtime::Notify>();
  using ProberSlot = Mutex<std::shared_ptr<control::lan_watch::CandidateProber>>;
  const std::shared_ptr<ProberSlot> candidate_prober_ = std::make_shared<ProberSlot>("candidate prober lock");
  // Who each device and account is to this one, read from the stores above;
  // made by the open before every service that asks it.
  std::shared_ptr<peers::PeersService> peers_;
  // The WebRTC data path, before the receive and send sides that take it.
  std::shared_ptr<webrtc_service::WebRtcService> webrtc_;
  std::shared_ptr<peer_wifi_service::PeerWifiService> peer_wifi_;
  std::shared_ptr<receive_drivers::ReceiveDrivers> receive_drivers_;
  std::shared_ptr<nearby_send::NearbySendService> nearby_send_;
  std::shared_ptr<nearby_lan::NearbyLanService> nearby_lan_;
  std::shared_ptr<sightings::LanSightings> lan_sightings_;
  std::shared_ptr<friend_lan::FriendBeacons> friend_beacons_;
  std::shared_ptr<control::SaltAdverts> salt_adverts_;
  std::shared_ptr<profile_gossip::ProfileGossip> profile_gossip_;
  std::shared_ptr<clipboard_sync::ClipboardSync> clipboard_sync_;
  std::shared_ptr<quick_share::QuickShare> quick_share_;
  // The quick-share verbs, sweep and code search over the parts they ask;
  // made by the open after the wires and sides those reach.
  std::shared_ptr<quick_share::QuickShareService> quick_share_service_;
  std::shared_ptr<nearby_pairing::NearbyPairingService> nearby_pairing_;
  // Bluetooth LE: the control wire with its router, the links' certificate
  // authentication and the radio's slot; made by the open.
  std::shared_ptr<ble_service::BleService> ble_service_;
  std::shared_ptr<enroll::EnrollService> enroll_service_;
  // The unified registry, its reaper, account LAN discovery and the LAN
  // address book, over nearby discovery and the services its sources hold
  // weakly; made by the open.
  std::shared_ptr<discovery::DeviceDiscovery> device_discovery_;
  // Its account bridge, over the LAN sighting intake it feeds; made by the open after the intake.
  std::shared_ptr<discovery::AccountBridge> account_bridge_;
  // The signalling client and what hangs on it; made by the open.
  std::shared_ptr<signal_service::SignalService> signal_;
  // The account link (server_link.json and the times beside it), made at
  // open, written through the account server and read by the services.
  const std::shared_ptr<account_link::LinkBook> link_book_;
  // The self-healing client, the account link's writer and the registration; made by the open.
  std::shared_ptr<account_server::AccountServerService> account_server_;
  // The revocations acted on and those parked behind a transfer; made by the open.
  std::shared_ptr<revocation::RevocationService> revocations_;
  std::shared_ptr<friends::FriendsService> friends_;
  std::shared_ptr<groups::GroupsService> groups_service_;
  std::shared_ptr<mailbox::MailboxService> mailbox_;
  std::shared_ptr<mailbox::FriendMailboxSender> friend_mailbox_;
  // The app settings, the download directory and the retention window; made
  // by the open, loaded when started.
  std::shared_ptr<settings::SettingsService> settings_;
  // The group store (loaded at open), the friend listener, and the field
  // sync's memory of the server's names.
  std::shared_ptr<GroupStoreCell> groups_;
  // The created shares (shares.json, loaded at open) and the progress listener.
  std::shared_ptr<share::ShareLinksService> shares_;
  const std::shared_ptr<FriendEvents> friend_events_ = std::make_shared<FriendEvents>();
  // The field sync, the registration, the profile, the roster refresh and
  // the escrow's writes; made by the open.
  std::shared_ptr<account::AccountService> account_;
  std::shared_ptr<seed_epoch::SeedEpochService> seed_epoch_;
  std::shared_ptr<account_change::AccountChangeService> account_change_;
  // What a rotation leaves to do (account_moves.json); made by the open.
  std::shared_ptr<account_move::AccountMoveService> account_move_;
  // Transfer offers and their local lanes; made by the open.
  std::shared_ptr<offers::OfferService> offers_;
  std::shared_ptr<offers::OfferLanes> offer_lanes_;
  std::shared_ptr<offers::OfferSends> offer_sends_;

  // The tasks the services start on the runtime; the close ends them.
  const std::shared_ptr<session::TrackedTasks> tasks_ = std::make_shared<session::TrackedTasks>(runtime_);

  // What the open started, in its order; the close stops it in reverse.
  session::ServiceStack services_;
};

}  // namespace pn

// Opening the core session: the stores in a fixed order, the repairs of what
// earlier runs left, the registries, two background tasks and the boot line.
// Only the data directory, the key store, the identity, the runtime, the
// roster store and the random source can fail it; every other store that is
// missing, unreadable or foreign yields its empty value.
#include <unistd.h>

#include <atomic>

#include "domain/crypto/cert_body.hpp"
#include "domain/diag/renderings.hpp"
#include "domain/record/store_file.hpp"
#include "identity/rotation.hpp"
#include "obs/log/log.hpp"
#include "platform/fs/private_file.hpp"
#include "platform/net/lan_address.hpp"
#include "platform/net_cost/registry.hpp"
#include "platform/awdl/byte_bridge.hpp"
#include "platform/peer_wifi/registry.hpp"
#include "services/peer_wifi/formation.hpp"
#include "transports/awdl_mux/mux.hpp"
#include "platform/posix/file_storage.hpp"
#include "platform/posix/scratch.hpp"
#include "session/ble/ble_service.hpp"
#include "session/wiring/ble_sources.hpp"
#include "session/ble/cert_link_sources.hpp"
#include "session/ble/hub_rows.hpp"
#include "session/pair_state/ble_lines.hpp"
#include "session/receive_drivers/ble_lines.hpp"
#include "services/clipboard/clip_file_sink.hpp"
#include "session/wiring/clipboard_sources.hpp"
#include "session/offers/offer_inlet.hpp"
#include "session/offers/offer_lanes.hpp"
#include "session/wiring/offer_parts.hpp"
#include "session/wiring/offer_sends.hpp"
#include "session/offers/offer_service.hpp"
#include "session/clipboard/clipboard_sync.hpp"
#include "wires/ble/service.hpp"
#include "runtime/core_session/journal_state.hpp"
#include "runtime/core_session/nearby_routing.hpp"
#include "session/nearby_lan/nearby_lan.hpp"
#include "session/nearby_lan/sightings.hpp"
#include "session/pair_state/pair_state_engine.hpp"
#include "runtime/core_session/session_parts.hpp"
#include "runtime/core_session/session_release.hpp"
#include "session/enroll/ble_lines.hpp"
#include "session/enroll/enroll_service.hpp"
#include "session/friends/friends_service.hpp"
#include "session/groups/groups_service.hpp"
#include "session/groups/identity_context.hpp"
#include "session/peer_wifi/identity_context.hpp"
#include "session/nearby_lan/friend_beacons.hpp"
#include "session/wiring/sighting_accounts.hpp"
#include "session/wiring/sighting_sources.hpp"
#include "session/mailbox/friend_send.hpp"
#include "session/wiring/friend_send_sources.hpp"
#include "session/wiring/mailbox_identity_context.hpp"
#include "session/mailbox/mailbox_service.hpp"
#include "session/wiring/upload_notices.hpp"
#include "session/pairing/ble_link_book.hpp"
#include "session/discovery/device_discovery.hpp"
#include "session/wiring/nearby_sources.hpp"
#include "session/lan_book/lan_book.hpp"
#include "session/wiring/quick_share_sources.hpp"
#include "services/control/own_salt_advert.hpp"
#include "session/nearby_send/nearby_send_service.hpp"
#include "session/nearby_send/send_hosts.hpp"
#include "session/wiring/send_sources.hpp"
#include "session/pairing/nearby_pairing_service.hpp"
#include "session/pairing/pairing_addrs.hpp"
#include "session/wiring/pairing_sources.hpp"
#include "session/pairing/stored_pairings.hpp"
#include "session/wiring/pair_state_sources.hpp"
#include "session/peers/peers_service.hpp"
#include "session/wiring/store_books.hpp"
#include "session/receive_drivers/accept_slot.hpp"
#include "session/receive_drivers/receive_drivers.hpp"
#include "session/wiring/receive_sources.hpp"
#include "session/revocation/revocation_service.hpp"
#include "session/settings/settings_service.hpp"
#include "services/discovery/nearby/receive_loop.hpp"
#include "services/discovery/service.hpp"
#include "session/account/account_service.hpp"
#include "session/account/escrow_rewrap.hpp"
#include "session/account/device_type_heal.hpp"
#include "session/wiring/books_context.hpp"
#include "session/account_server/roster_notice.hpp"
#include "session/revocation/wire_context.hpp"
#include "session/settings/page_notices.hpp"
#include "session/share/identity_credentials.hpp"
#include "session/signal/heartbeat_sources.hpp"
#include "session/wiring/signal_sources.hpp"
#include "session/share/share_links_service.hpp"
#include "session/account_server/account_server.hpp"
#include "session/wiring/gossip_sources.hpp"
#include "session/wiring/rotation_inbox.hpp"
#include "session/wiring/friends_sources.hpp"
#include "session/account_change/account_change_service.hpp"
#include "session/account_move/account_move_service.hpp"
#include "session/account_move/move_registration.hpp"
#include "session/wiring/move_sources.hpp"
#include "session/seed_epoch/heal_queue.hpp"
#include "session/seed_epoch/seed_epoch_service.hpp"
#include "session/signal/signal_service.hpp"
#include "session/signal/turn_creds.hpp"
#include "services/discovery/unified/hub.hpp"
#include "services/sessions/paths/lan_dialer.hpp"

namespace pn {

namespace {

constexpr std::string_view kSessionsTarget = "pn::svc::sessions";
constexpr std::chrono::milliseconds kPairingLineDrain{3000};

std::atomic<bool> g_booted{false};

template <class T>
T load(const std::filesystem::path& path) {
  return record::load_store_file<T>(path).value;
}

// A store that names another account as its owner starts empty.
template <class Store>
Store load_owned(const std::filesystem::path& dir, std::string_view file, const std::optional<std::string>& account,
                 std::string_view target) {
  if (!account) return Store{};
  auto store = load<Store>(dir / std::string(file));
  if (!store.owner_account.empty() && store.owner_account != *account) {
    log::warn(target, "{} belongs to another account; ignoring it", file);
    return Store{};
  }
  return store;
}

// The processes the data folder's lock names as ended: their partial folders go.
std::vector<long> ended_processes(const fs_util::DirLock& lock) {
  std::vector<long> out;
  if (auto gone = lock.previous_holder()) out.push_back(*gone);
  return out;
}

}  // namespace

std::shared_ptr<account_change::AccountChangeContext> make_account_change_context(std::weak_ptr<CoreSession> session);

// The open's steps that need the built session.
struct SessionOpener {
  static void finish(CoreSession& s, const OpenOptions& options, FriendDeviceMap friend_devices);
  static void start_services(CoreSession& s);
  static void install_platform(CoreSession& s, const PlatformAdapters& adapters);
  static void boot_line(CoreSession& s);
};

Result<std::shared_ptr<CoreSession>> CoreSession::open(OpenOptions options) {
  CoreSession::Parts p;
  p.data_dir = options.data_dir;
  p.clock = options.clock ? options.clock : system_clock();
  p.journals = options.journals ? options.journals : &obs::journal::process_journals();
  p.neighbours = options.neighbours;
  if (!p.neighbours.local_candidates) p.neighbours.local_candidates = std::make_shared<platform::net::InterfaceCandidateSource>();
  auto& random = options.random ? *options.random : crypto::os_random();

  // The data directory, then its lock: two cores never share one folder.
  // Only the holder points the journals there, before the key store, so a
  // key store that does not open leaves its line in the folder's journal.
  if (auto ec = fs_util::create_private_directories(p.data_dir))
    return fail(ErrorKind::Keystore, "mkdir: {}", ec.message());
  auto lock = fs_util::DirLock::try_acquire(p.data_dir);
  if (!lock) return fail(lock.error());
  p.data_dir_lock = std::move(*lock);
  p.journals->set_journal_dir(p.data_dir);

  // Key store (restricted, loaded or made).
  if (!options.keystore.passphrase) options.keystore.passphrase = fallback_passphrase_setting();
  auto keystore = Keystore::open(p.data_dir, std::move(options.keystore));
  if (!keystore) return fail(keystore.error());

  // Device identity: the account's self-certificate, or the nearby identity
  // provisioned on the first start.
  auto identity = IdentityManager::open(std::move(*keystore), p.clock);
  if (!identity) return fail(identity.error());
  p.identity = std::move(*identity);
  p.storage = options.storage ? options.storage : std::make_shared<platform::posix::FileStorage>(p.data_dir);
  p.link_book = std::make_shared<account_link::LinkBook>(p.storage, p.clock);

  // The journals' writer, then the previous run's crash.
  p.journals->start_trace_writer();
  p.journals->enable_trace();
  p.journals->note_previous_run_crash();

  auto runtime = SafeRuntime::build(RuntimeOptions{
      .worker_threads = 2, .clock = p.clock, .thread_name = "pn-core", .blocking_thread_name = "pn-core-block"});
  if (!runtime) return fail(runtime.error());
  p.runtime = std::move(*runtime);

  if (p.identity->has_identity()) {
    if (auto finished = rotation::finish_interrupted_install(*p.identity); !finished)
      log::warn(kSessionsTarget, {{"error", finished.error().display()}},
                "an interrupted account-seed rotation could not be finished");
    auto roster = RosterStore::open(p.data_dir, *p.identity);
    if (!roster) return fail(roster.error());
    p.roster = std::move(*roster);
  }

  if (auto r = random.fill(p.boot_seal_salt); !r) return fail(ErrorKind::Internal, "csprng boot seal salt: {}", r.error());

  // Account-scoped stores.
  std::optional<std::string> account = p.identity->account_id();
  if (account && account->empty()) account.reset();
  p.contacts = load_owned<ContactStore>(p.data_dir, kContactsFile, account, "pn::svc::friends");
  p.groups = load_owned<GroupStore>(p.data_dir, kGroupsFile, account, "pn::svc::groups");
  p.friend_devices = load<FriendDeviceMap>(p.data_dir / friend_devices_file(account.value_or("")));

  p.history = load<TransferHistoryDoc>(p.data_dir / std::string(kTransferHistoryFile)).records;
  p.clipboard_enabled = load<ClipboardPrefs>(p.data_dir / std::string(kClipboardPrefsFile)).enabled;

  // What earlier runs left: the clipboard cache and old scratch directories.
  {
    std::error_code ec;
    std::filesystem::remove_all(p.data_dir / "clipboard", ec);
  }
  if (auto root = platform::posix::scratch_root(options.scratch_root)) {
    const std::size_t removed =
        platform::posix::reclaim_scratch_dirs(*root, *p.clock, ::getpid(), ended_processes(p.data_dir_lock));
    if (removed > 0)
      log::info(kSessionsTarget, {{"removed", std::to_string(removed)}},
                "reclaimed data-plane scratch dirs left by a prior run");
  }

  FriendDeviceMap friend_devices = std::move(p.friend_devices);
  auto session = core_session::share_session(std::make_unique<CoreSession>(std::move(p)));
  SessionOpener::finish(*session, options, std::move(friend_devices));
  session->set_candidate_prober(std::make_shared<paths::LanCandidateProber>(
      std::make_shared<paths::ControlNetDialer>(session->clock_handle()), session->clock_handle()));
  SessionOpener::install_platform(*session, options.platform);
  // After the adapters, so the line tells what this device's radios can do.
  if (options.boot_line_every_open || !g_booted.exchange(true)) SessionOpener::boot_line(*session);
  return session;
}

void SessionOpener::finish(CoreSession& s, const OpenOptions& options, FriendDeviceMap friend_devices) {
  // Services that ask the session back hold it weakly; they exist before
  // anything below can reach them, empty until started.
  // The account server's client and the link it writes, before everything
  // that calls the server.
  s.account_server_ = std::make_shared<account_server::AccountServerService>(
      std::make_shared<account_server::RosterNotice>(s.roster_), s.identity_, s.link_book_, s.clock_);
  // This process's seal-salt advert for each peer, handed by every family that opens a lane.
  s.salt_adverts_ = std::make_shared<control::OwnSaltAdverts>(s.control, s.identity_, s.boot_seal_salt_, s.clock_);
  // Quick share on the pairing service, which the sides below take; its
  // service comes after the wires and sides its verbs reach.
  s.quick_share_ = quick_share::QuickShare::install(s.pairing);
  // Nearby discovery first: the peers service reads its sightings. The
  // addresses announces and sightings learn go to the pairing records.
  s.nearby_lan_ = nearby_routing::make_nearby_lan(
      s.weak_from_this(), s.clock_, std::make_shared<nearby_pairing::PairingRecordAddrs>(s.pairing, s.clock_));
  // The devices acted on as revoked: the peers service reads them, the
  // revocations below grow them.
  auto revoked = std::make_shared<revocation::RevokedDevices>();
  // The LAN address book, read by the peers service and written through it;
  // the peers decide who may have an entry. Device discovery loads it.
  auto book = std::make_shared<lan_book::LanBookService>(s.clock_, s.storage_);
  // Who each device is to this one, asked by the services below.
  s.peers_ = peers::make_peers_service({s.identity_, s.roster_, s.friend_books, s.pairing, s.peer_transfers,
                                        s.nearby_lan_, s.quick_share_, revoked, book});
  // The page hears of the settings; the signalling client follows the presence switch.
  auto page_notices = std::make_shared<settings::PageNotices>(s.offer_listener_slot);
  s.settings_ = std::make_shared<settings::SettingsService>(page_notices, s.storage_, s.data_dir_,
                                                            s.transfer_history, s.clock_);
  // Which BLE conn is whose (the pairing service's book) and the plane's raw
  // conns over it: device discovery's beacon rows ask a link's liveness of
  // the table, and the BLE control wire, built below over those rows, keeps it.
  auto ble_book = std::make_shared<nearby_pairing::PairingLinkBook>(s.pairing);
  auto ble_conns = std::make_shared<wires::ble::BleConnTable>(ble_book);
  // Device discovery over nearby discovery; its account bridge, which feeds
  // the sighting intake built over what is built over discovery, comes
  // after the intake below.
  // The tokens this device announces, asked by device discovery's gate and the beacons.
  auto beacon_tokens = std::make_shared<friend_lan::BeaconTokens>(s.clock_, s.identity_, s.friend_books);
  s.device_discovery_ = discovery::make_device_discovery(discovery::DeviceDiscoveryDeps{
      .nearby = {s.nearby_lan_, beacon_tokens},
      .beacons = {s.roster_, s.friend_books, s.nearby_lan_, ble_conns, s.tasks_},
      .peers = peers::views_of(s.peers_),
      .runtime = s.runtime_,
      .identity = s.identity_,
      .clock = s.clock_,
      .book = book,
  });
  // The friends' inlet for the signalling client, pointed at it once built:
  // the client takes the friends for its relay listeners and friend pushes.
  auto late_signal = std::make_shared<session::LateBound<signal_service::SignalService>>("late signal lock");
  // The friends' settled-offer pushes and the heartbeat's listed offers go
  // to the offer service, built below after the services its sides ask.
  auto offer_inlet = std::make_shared<offers::OfferInlet>();
  // The friend graph, over device discovery's unified list; the receive
  // gate of the drivers below and the signalling client's friend side.
  s.friends_ = std::make_shared<friends::FriendsService>(
      friends::FriendsParts{s.clock_, s.runtime_, s.storage_,
                            friends::friends_context({s.identity_, s.control, s.link_book_, late_signal, s.nearby_lan_}),
                            friends::healing_friends_server(s.account_server_), s.friend_books, s.friend_events_,
                            s.device_discovery_->hub(), s.peer_transfers, s.peers_, offer_inlet});
  s.groups_service_ = std::make_shared<groups::GroupsService>(
      groups::GroupsParts{s.clock_, s.runtime_, s.groups_, std::make_shared<groups::IdentityGroupsContext>(s.identity_),
                          groups::healing_groups_server(s.account_server_), s.peers_, s.friend_events_});
  // The TURN credential the signalling service fetches, read by the WebRTC transport.
  auto turn = std::make_shared<turn_creds::TurnCache>();
  s.webrtc_ = std::make_shared<webrtc_service::WebRtcService>(webrtc_service::make_webrtc_context(turn), s.clock_);
  s.peer_wifi_ = std::make_shared<peer_wifi_service::PeerWifiService>(
      std::make_shared<peer_wifi_service::IdentityPeerWifiContext>(s.identity_, s.guidance->registry(), s.clock_));
  // The session-hello replay cache every receive path shares, the BLE
  // links' and the receive drivers' below.
  auto hello_replay = std::make_shared<sessions::ReplayCache>(s.clock_);
  // Bluetooth LE over the pairing service's link book; each subsystem that
  // serves its links' lines registers with its router.
  auto ble_context = std::make_shared<ble_service::BleSources>(ble_service::BleSourcesParts{
      s.offer_listener_slot, s.friends_, s.friend_books, s.device_discovery_, s.tasks_});
  auto ble_rows = std::make_shared<ble_service::HubRows>(s.device_discovery_->hub(), ble_context, s.clock_);
  s.ble_service_ = std::make_shared<ble_service::BleService>(ble_service::BleParts{
      .context = ble_context,
      .cert_links = std::make_shared<ble_service::CertLinkSources>(s.identity_, s.peers_, ble_context, s.clock_),
      .rows = ble_rows,
      .identity = s.identity_,
      .peers = peers::views_of(s.peers_),
      .book = ble_book,
      .conns = ble_conns,
      .control = s.control,
      .salt_adverts = s.salt_adverts_,
      .mirrors = s.peer_mirrors,
      .transfers = s.peer_transfers,
      .quick = s.quick_share(),
      .hello_replay = hello_replay,
      .runtime = s.runtime_,
      .clock = s.clock_,
  });
  s.ble_control = s.ble_service_->control();
  // The pair-state engine, over the unified list and the BLE control wire above.
  s.pair_state_ = std::make_shared<pair_state::PairStateEngine>(
      std::make_shared<pair_state::PairStateSources>(pair_state::PairStateSourcesParts{
          s.identity_, s.pairing, s.peer_transfers, s.control, s.device_discovery_->hub(), s.ble_control, s.tasks_,
          s.boot_seal_salt_, s.clock_}),
      peers::views_of(s.peers_), s.clock_, s.storage_);
  // The pair-state lines of the BLE links.
  s.ble_control->lines().handle<wires::ble::PairStateHandler>(std::make_shared<pair_state::BleLines>(
      s.pair_state_, ble_rows, [tasks = std::weak_ptr<session::TrackedTasks>(s.tasks_)](boost::asio::awaitable<void> task) {
        if (auto t = tasks.lock()) t->spawn(std::move(task));
      }));
  s.unified_hub = s.device_discovery_->hub();
  s.discovery = s.device_discovery_->lan();
  s.revocations_ = std::make_shared<revocation::RevocationService>(
      std::make_shared<revocation::WireContext>(s.peer_transfers, s.ble_control), revoked);
  // The rotations the account services' field sync finds, waiting for the
  // seed-epoch exchange's heal thread: the exchange, built below over what
  // follows an account change, registers through these services.
  auto heals = std::make_shared<seed_epoch::HealQueue>();
  // The profile changes the account services queue for profile gossip's
  // change thread; profile gossip itself is built after the seed-epoch
  // exchange its greeting runs.
  auto profile_changes = std::make_shared<profile_gossip::ChangeInbox>();
  // The account services; the roster seam is theirs unless the open was given one.
  s.account_ = std::make_shared<account::AccountService>(account::AccountParts{
      .clock = s.clock_,
      .runtime = s.runtime_,
      .storage = s.storage_,
      .identity = s.identity_,
      .context = std::make_shared<account::BooksContext>(
          account::BooksContext::Books{s.friend_books, s.groups_, s.friend_events_, s.roster_, s.roster_, s.roster_}),
      .server = s.account_server_,
      .relations = s.peers_,
      .revocations = s.revocations_,
      .gossip = profile_changes,
      .roster_seam = s.neighbours_.account_server,
      .rotations = account::seed_epoch_inbox(heals),
  });
  if (!s.neighbours_.account_server) s.neighbours_.account_server = s.account_->roster_seam();
  // The beacons this device announces and the resolution of those it hears.
  // A sibling unknown to the roster has the account's roster read.
  s.friend_beacons_ = std::make_shared<friend_lan::FriendBeacons>(friend_lan::FriendBeaconsParts{
      s.clock_, s.identity_, s.friend_books, s.roster_, s.nearby_lan_, s.friends_, s.account_, beacon_tokens});
  // The created shares (shares.json, loaded here) and their verbs.
  s.shares_ = std::make_shared<share::ShareLinksService>(share::ShareParts{
      .storage = s.storage_,
      .clock = s.clock_,
      .runtime = s.runtime_,
      .context = std::make_shared<share::IdentityCredentials>(s.identity_),
      .server = s.account_server_,
      .link = s.link_book_,
  });
  s.signal_ = std::make_shared<signal_service::SignalService>(signal_service::SignalParts{
      .clock = s.clock_,
      .runtime = s.runtime_,
      .random = options.random ? options.random : &crypto::os_random(),
      .context = std::make_shared<signal_service::SignalSources>(
          s.identity_, s.unified_hub, signal_service::lifecycle_app_side(), s.salt_adverts_),
      .heartbeat_context = std::make_shared<signal_service::HeartbeatSources>(s.local_addr_source(), s.identity_,
                                                                              s.offer_listener_slot),
      .relations = s.peers_,
      .addresses = s.peers_,
      .server = s.account_server_,
      .link = s.link_book_,
      .presence = s.settings_,
      .presence_followers = page_notices,
      .revocations = s.revocations_,
      .roster = s.account_,
      .devices = s.device_discovery_->devices(),
      .roster_names = s.roster_,
      .roster_followers = s.roster_,
      .peer_transfers = s.peer_transfers,
      .owner = s.weak_from_this(),
      .friends = s.friends_,
      .offers = offer_inlet,
      .turn = turn,
  });
  late_signal->attach(s.signal_);
  // After the BLE service, whose links a send may ride, and the account
  // services and the signalling client above, which its rungs ask.
  auto send_sources = nearby_send::make_send_sources(nearby_send::SendSourcesParts{
      .owner = s.weak_from_this(),
      .local_addrs = s.local_addr_source(),
      .lan_watch = s.weak_from_this(),
      .page = s.offer_listener_slot,
      .books = s.friend_books,
      .relations = s.peers_,
      .identity = s.identity_,
      .friends = s.friends_,
      .link = s.link_book_,
      .hub = s.device_discovery_->hub(),
      .clock = s.clock_,
      .roster = s.account_,
      .signal = s.signal_,
      .nearby = s.nearby_lan_,
      .addresses = s.peers_,
  });
  s.nearby_send_ = std::make_shared<nearby_send::NearbySendService>(
      std::make_shared<nearby_send::SendHosts>(
          send_sources.seams, send_sources.rungs,
          nearby_send::SendDeps{s.clock_, s.runtime_, s.identity_, s.control, s.peer_mirrors, s.peer_transfers,
                                s.pairing, s.quick_share(), s.guidance->registry(), s.transfer_history, s.storage_,
                                s.data_dir_ / std::string(kTransferHistoryFile), s.salt_adverts_, s.ble_service_,
                                s.webrtc_, s.peer_wifi_},
          peers::views_of(s.peers_), s.pair_state_),
      peers::views_of(s.peers_));
  // Transfer offers at both ends, their books read here, over every service
  // their lanes, their sends and their context ask.
  {
    auto offers = offers::make_offer_parts(offers::OfferDeps{
        .clock = s.clock_,
        .runtime = s.runtime_,
        .storage = s.storage_,
        .data_dir = s.data_dir_,
        .identity = s.identity_,
        .peers = peers::views_of(s.peers_),
        .roster_names = s.roster_,
        .friends = s.friends_,
        .signal = s.signal_,
        .nearby_lan = s.nearby_lan_,
        .nearby_send = s.nearby_send_,
        .ble = s.ble_control,
        .control = s.control,
        .guidance = s.guidance->registry(),
        .server = s.account_server_,
        .link = s.link_book_,
        .page = s.offer_listener_slot,
        .history = s.transfer_history,
        .history_file = s.data_dir_ / std::string(kTransferHistoryFile),
        .inlet = offer_inlet,
    });
    s.offers_ = std::move(offers.service);
    s.offer_lanes_ = std::move(offers.lanes);
    s.offer_sends_ = std::move(offers.sends);
  }
  // Clipboard sync, over the signalling client's wake and nearby send; the
  // receive drivers below hand it its wires.
  s.clipboard_sync_ = std::make_shared<clipboard_sync::ClipboardSync>(clipboard_sync::ClipboardSyncParts{
      s.clipboard,
      clipboard_sync::clipboard_context(
          {s.clock_, s.runtime_, s.identity_, s.device_discovery_, s.link_book_, s.signal_, s.nearby_send_}),
      s.peers_, s.runtime_, s.clock_, s.storage_});
  nearby_pairing::load_stored_pairings(*s.pairing, s.storage_, s.keystore());
  // The pairing verbs over the parts their context asks.
  s.nearby_pairing_ = std::make_shared<nearby_pairing::NearbyPairingService>(
      std::make_shared<nearby_pairing::PairingSources>(nearby_pairing::PairingSourcesParts{
          .identity = s.identity_,
          .nearby = s.nearby_lan_,
          .visibility = s.nearby_lan_->visibility(),
          .pair_state = s.pair_state_,
          .pairing = s.pairing,
          .relations = s.peers_,
          .keys = s.peers_,
          .hub = s.unified_hub,
          .clock = s.clock_,
          .tasks = s.tasks_,
          .runtime = s.runtime_,
      }),
      s.pairing, s.peers_, s.clock_, s.ble_control, ble_rows);
  // The receive drivers' accept context and its refresh: what changes this
  // device's account (the account change, the seed-epoch exchange) is built
  // over it before the drivers, which take the exchange.
  auto accept = std::make_shared<receive_drivers::AcceptSlot>(s.identity_, s.peers_);
  // The account moves' book: an install and the device removal write a
  // rotation's move in it before its record is stored; the moves' runner,
  // built after the seed-epoch exchange it delivers through, runs them.
  auto move_book = std::make_shared<account_move::MoveRecords>(
      s.clock_, s.data_dir_, account_move::make_move_standing({s.identity_, s.account_server_}));
  // What follows an account change: the listeners, discovery's restart, the
  // registration, the signalling client and the heartbeat.
  s.account_change_ = std::make_shared<account_change::AccountChangeService>(account_change::AccountChangeParts{
      .identity = s.identity_,
      .link = s.link_book_,
      .accounts = s.account_server_,
      .receivers = accept,
      .presence = s.signal_,
      .registration = account_move::registration_through(move_book, s.account_, s.identity_,
                                                         [server = s.account_server_] { return server->status(); }),
      .context = make_account_change_context(s.weak_from_this()),
  });
  // The seed-epoch exchange with siblings, over nearby send's anchors; the
  // account services deliver a rotation through it.
  s.seed_epoch_ = std::make_shared<seed_epoch::SeedEpochService>(seed_epoch::SeedEpochParts{
      .clock = s.clock_,
      .runtime = s.runtime_,
      .identity = s.identity_,
      .roster = s.roster_,
      .anchors = s.nearby_send_,
      .escrow = account::rewrap_by_account_move(),
      .receivers = accept,
      .account_changes = s.account_change_,
      .moves = move_book,
      .heals = heals,
  });
  // What a rotation leaves to do on the server and for the kept siblings,
  // over the book above, resumed at every start; it hands the rotation on
  // through the exchange.
  s.account_move_ = std::make_shared<account_move::AccountMoveService>(
      move_book, account_move::make_move_sources({.runtime = s.runtime_,
                                                  .identity = s.identity_,
                                                  .server = s.account_server_,
                                                  .account = s.account_,
                                                  .presence = s.signal_,
                                                  .seed_epoch = s.seed_epoch_}));
  // Profile gossip, over nearby send's sibling anchors; a sibling's greeting
  // runs the exchange above first.
  s.profile_gossip_ = std::make_shared<profile_gossip::ProfileGossip>(
      account::gossip_host({s.peers_, s.identity_, s.link_book_, s.roster_, s.nearby_send_, s.seed_epoch_,
                            s.neighbours_.account_services}),
      s.runtime_, s.clock_, crypto::os_random(), profile_changes);
  if (!s.neighbours_.account_services)
    s.neighbours_.account_services = account::make_account_services(s.profile_gossip_, s.seed_epoch_);
  // Over the pairing identity, the offers' sends and the seed-epoch exchange above.
  auto receive_sources = std::make_shared<receive_drivers::ReceiveSources>(receive_drivers::ReceiveSourcesParts{
      s.weak_from_this(), s.friend_books, s.offer_listener_slot, s.nearby_pairing_->identity(), s.offer_sends_,
      s.seed_epoch_});
  s.receive_drivers_ = std::make_shared<receive_drivers::ReceiveDrivers>(
      receive_sources,
      receive_drivers::ReceiveDeps{s.clock_, s.runtime_, s.identity_, s.control, s.peer_mirrors, s.peer_transfers,
                                   s.pairing, s.quick_share(), s.profile_gossip_, s.salt_adverts_,
                                   s.guidance->registry(), s.transfer_history, s.storage_, s.data_dir_ / std::string(kTransferHistoryFile),
                                   &s.nearby.receivers, ended_processes(s.data_dir_lock_), s.settings_, s.friends_,
                                   s.clipboard_sync_->connections(), s.webrtc_,
                                   clipboard::clip_file_sink(s.clipboard), s.peer_wifi_, hello_replay, accept},
      peers::views_of(s.peers_), s.pair_state_);
  // The transfer lines of the BLE links.
  s.ble_control->lines().handle<wires::ble::TransferHandler>(std::make_shared<receive_drivers::BleLines>(
      receive_drivers::BleLineParts{
          .receive = s.receive_drivers_,
          .identity = s.identity_,
          .control = s.control,
          .transfers = s.peer_transfers,
          .pairing = s.pairing,
          .quick = s.quick_share(),
          .relations = s.peers_,
          .addresses = s.peers_,
          .pair_state = s.pair_state_,
          .sends = s.nearby_send_,
          .wire = s.ble_control,
      }));
  // The LAN sighting intake, over the lists and books it writes.
  {
    auto sources = std::make_shared<sightings::SightingSources>(sightings::SightingSourcesParts{
        s.discovery->bridge, s.pairing, s.unified_hub, s.peers_, s.device_discovery_, s.nearby_send_,
        s.clipboard_sync_, s.tasks_, s.runtime_});
    s.lan_sightings_ = std::make_shared<sightings::LanSightings>(sightings::SightingsParts{
        .clock = s.clock_,
        .accounts = std::make_shared<sightings::BookAccounts>(s.identity_, s.roster_, s.friend_books),
        .links = sources,
        .followers = sources,
        .nearby = s.nearby_lan_,
        .hub = s.unified_hub,
        .book = s.device_discovery_->lan_book_handle(),
        .peers = peers::views_of(s.peers_),
        .gossip = s.profile_gossip_,
        .pair_state = s.pair_state_,
    });
  }
  // The account bridge over the intake: account LAN discovery's adverts and
  // this account's inbound contacts become its sightings.
  s.account_bridge_ = s.device_discovery_->bridge_over(std::make_shared<discovery::BridgeSightings>(s.lan_sightings_));
  // The mailbox, over the roster seam above for the recipients' keys; its
  // journaled uploads tell the offers' auto-send listener.
  s.mailbox_ = std::make_shared<mailbox::MailboxService>(mailbox::MailboxParts{
      .clock = s.clock_,
      .runtime = s.runtime_,
      .context = std::make_shared<mailbox::IdentityMailboxContext>(s.identity_, s.account_),
      .server = s.neighbours_.mailbox_server ? s.neighbours_.mailbox_server
                                             : mailbox::healing_mailbox_server(s.account_server_),
      .roster = s.neighbours_.account_server,
      .keys = s.peers_,
      .storage = s.storage_,
      .journal_dir = s.data_dir_ / std::string(mailbox::kJournalDir),
      .parts_file = s.data_dir_ / std::string(mailbox::kFetchPartsFile),
      .notices = mailbox::upload_notices({s.offer_sends_, s.settings_, s.clock_}),
  });
  // Friend sends through the mailbox, their receipts in the heartbeat's book.
  s.friend_mailbox_ = std::make_shared<mailbox::FriendMailboxSender>(mailbox::FriendSendParts{
      .mailbox = s.mailbox_,
      .identity = std::make_shared<mailbox::IdentityMailboxContext>(s.identity_, s.account_),
      .context = mailbox::friend_send_context(mailbox::FriendSendSources{
          s.friend_books, s.friends_, s.offer_listener_slot, s.settings_}),
      .receipts = std::shared_ptr<heartbeat::ReceiptBook>(s.signal_, &s.signal_->heartbeat().receipts()),
      .clock = s.clock_,
  });

  // The account link, read once through its memo.
  const LinkState link = s.link_book_->load();

  s.ble_control->lines().handle<wires::ble::PairingHandler>(s.nearby_pairing_->ble_lines());
  s.quick_share_service_ = quick_share::make_quick_share_service(quick_share::QuickShareSourcesParts{
      .pairing = s.pairing,
      .share = s.quick_share_,
      .identity = s.nearby_pairing_->identity(),
      .addresses = s.peers_,
      .nearby = s.nearby_lan_,
      .transfers = s.peer_transfers,
      .sockets = s.device_discovery_,
      .ble = s.ble_control,
      .sends = s.nearby_send_->send_sessions(),
      .receivers = &s.nearby.receivers,
      .clock = s.clock_,
      .tasks = s.tasks_,
      .runtime = s.runtime_,
  });
  s.ble_control->lines().handle<wires::ble::QuickShareHandler>(s.quick_share_service_->rendezvous());
  // LAN and Bluetooth LE enrollment; its "enroll-*" lines come through the BLE router.
  s.enroll_service_ = std::make_shared<enroll::EnrollService>(enroll::EnrollParts{
      .clock = s.clock_,
      .runtime = s.runtime_,
      .identity = s.identity_,
      .roster = s.roster_,
      .roster_changes = s.roster_,
      .link = s.link_book_,
      .sockets = s.device_discovery_,
      .devices = s.device_discovery_->devices(),
      .ble = s.ble_control,
      .account_changes = s.account_change_,
  });
  s.ble_control->lines().handle<wires::ble::EnrollmentHandler>(std::make_shared<enroll::BleLines>(s.enroll_service_));

  start_services(s);

  {
    auto f = s.friend_device_ids.lock();
    for (auto& [account, devices] : friend_devices) f->insert_or_assign(account, std::move(devices));
  }

  s.revocations_->load(link.revoked_device_ids);

  s.settings_->sweep_history();
  account::heal_device_type({*s.identity_, *s.roster_, *s.link_book_, *s.account_, *s.clock_},
                            s.account_server_->status().revoked);

  s.journals_->set_state_provider([provider = journal_state::provider_for(s)] { return journal_state::provide(provider); });

  if (options.download_dir) {
    if (!s.settings_->set_download_dir(*options.download_dir, options.download_dir_flag))
      (void)s.settings_->set_download_dir(s.data_dir_ / "downloads", options.download_dir_flag);
  }
}

// Each service after those it uses; the close stops them newest first.
void SessionOpener::start_services(CoreSession& s) {
  auto& stack = s.services_;
  // The negotiations every side and the page's path commands share: the
  // last to go, once nothing that writes them runs.
  stack.push("path guidance", [&s] { s.guidance->start(); }, [&s] { s.guidance->async_stop(); });
  // Every service below asks it; the address book takes no write after
  // its stop, once nothing that sees a device runs.
  stack.push("peers", [&s] { s.peers_->start(); }, [&s] { s.peers_->async_stop(); });
  // The roster's listener hears of changes until every service that
  // changes the roster has stopped.
  stack.push("roster", [&s] { s.roster_->start(); }, [&s] { s.roster_->async_stop(); });
  // The task list first, so every tracked task ends last, while the
  // runtime they sleep on still exists.
  // The stops run on a plain thread (session_release.hpp), so the close waits for them.
  stack.push("tracked tasks", {}, [&s] { s.tasks_->stop(); });
  // The app settings and the retention window, read before any service
  // that asks for them runs.
  stack.push("settings", [&s] { s.settings_->start(); }, [&s] { s.settings_->async_stop(); });
  // The pair-state engine, with the notices a previous run left in its outbox.
  stack.push("pair state", [&s] { s.pair_state_->start(); }, [&s] { s.pair_state_->async_stop(); });
  stack.push("webrtc", [&s] { s.webrtc_->start(); }, [&s] { s.webrtc_->async_stop(); });
  stack.push("peer wi-fi", [&s] { s.peer_wifi_->start(); }, [&s] { s.peer_wifi_->async_stop(); });
  stack.push("receive drivers", [&s] { s.receive_drivers_->start(); }, [&s] { s.receive_drivers_->async_stop(); });
  // The LAN address book, pruned to 30 days; the unified registry's reaper,
  // and account LAN discovery once its verb starts it.
  stack.push("device discovery", [&s] { s.device_discovery_->start(*s.runtime_); }, [&s] {
    s.device_discovery_->async_stop();
    s.device_discovery_->wait_stopped();
  });
  // The advertiser, its address watch, the friend refeed and the nearby
  // scan start by their verbs, over device discovery's addresses; stopped
  // here whatever started them.
  stack.push("nearby discovery", [&s] { s.nearby_lan_->start(*s.runtime_); }, [&s] { s.nearby_lan_->async_stop(); });
  stack.push("lan sightings", [&s] { s.lan_sightings_->start(); }, [&s] { s.lan_sightings_->async_stop(); });
  stack.push("ble control wire", [&s] { s.ble_service_->start(); }, [&s] { s.ble_service_->async_stop(); });
  // A revoked device's wire is torn down over the BLE control wire above.
  stack.push("revocations", [&s] { s.revocations_->start(); }, [&s] { s.revocations_->async_stop(); });
  // The quick-share idle sweep; the code search runs on the callers' threads.
  stack.push("quick share", [&s] { s.quick_share_service_->start(*s.runtime_); }, [&s] {
    s.quick_share_service_->async_stop();
    s.quick_share_service_->wait_stopped();
  });
  // The account server hands out clients from here on; after the stop
  // they fail without a request.
  stack.push("account server", [&s] { s.account_server_->start(); }, [&s] { s.account_server_->async_stop(); });
  // The field sync, the registration and the roster refresh, over the client above.
  stack.push("account services", [&s] { s.account_->start(); }, [&s] { s.account_->async_stop(); });
  // Exchanges with siblings and the heals they start, over nearby send's
  // anchors and the account change; before profile gossip, which greets with one.
  // What follows an account change, for the services below and the verbs.
  stack.push("account change", [&s] { s.account_change_->start(); }, [&s] { s.account_change_->async_stop(); });
  stack.push("seed epoch", [&s] { s.seed_epoch_->start(); }, [&s] { s.seed_epoch_->async_stop(); });
  stack.push("share links", [&s] { s.shares_->start(); }, [&s] { s.shares_->async_stop(); });
  // LAN enrollment: offers, discovery and joins start by their verbs and end here.
  stack.push("enrollment", {}, [&s] { s.enroll_service_->shutdown(); });
  // Greetings and exchanges with siblings start once everything they dial through runs.
  stack.push("profile gossip", [&s] { s.profile_gossip_->start(); }, [&s] { s.profile_gossip_->stop(); });
  // The friend verbs reach the server through the account server above;
  // the key sweeps' tasks end here.
  stack.push("friends", [&s] { s.friends_->start(); }, [&s] { s.friends_->async_stop(); });
  stack.push("groups", [&s] { s.groups_service_->start(); }, [&s] { s.groups_service_->async_stop(); });
  stack.push("mailbox", [&s] { s.mailbox_->start(); }, [&s] { s.mailbox_->async_stop(); });
  // The signalling client, started by its verbs; its relay listeners and
  // the heartbeat end with it.
  stack.push("signalling", [&s] { s.signal_->start(); }, [&s] {
    s.signal_->async_stop();
    s.signal_->wait_stopped();
  });
  // A rotation's steps on the server and its delivery to the kept siblings,
  // over the account services, the seed-epoch exchange and the signalling
  // client above; its thread runs what the book holds, also what was left
  // at the last close, until the stop.
  stack.push("account move", [&s] { s.account_move_->start(); }, [&s] {
    s.account_move_->async_stop();
    s.account_move_->wait_stopped();
  });
  // Publishes dial and wake over the wires and the server above.
  stack.push("clipboard sync", [&s] { s.clipboard_sync_->start(); }, [&s] { s.clipboard_sync_->async_stop(); });
  // Sends run over every wire above; a parked send is not retried after the close.
  stack.push("nearby send", [&s] { s.nearby_send_->start(); }, [&s] { s.nearby_send_->async_stop(); });
  // Offers poll, time their prompts out and send once accepted over
  // everything above; their tasks end here.
  stack.push("offers", [&s] { s.offers_->start(); }, [&s] { s.offers_->async_stop(); });
  // A line a ceremony queued for its peer (the confirmation the side that
  // verified first still owes) goes out over the wires above while the
  // runtime still runs; then the control port serves no further connection.
  stack.push("pairing lines", [&s] { s.nearby_pairing_->start(); }, [&s] {
    (void)s.nearby_pairing_->drain_lines(kPairingLineDrain);
    s.nearby_pairing_->async_stop();
  });
}

// The radio first, then peer Wi-Fi and the network cost.
void SessionOpener::install_platform(CoreSession& s, const PlatformAdapters& adapters) {
  if (adapters.ble_radio)
    if (auto radio = adapters.ble_radio(s.ble_service_->radio_listener(), s.weak_from_this()))
      s.ble_service_->set_radio(std::move(radio));
  peer_wifi::install_core_sink();
  if (adapters.peer_wifi) platform::peer_wifi::set_adapter(adapters.peer_wifi());
  // The awdl lane's bridge: its serving lanes reach this device's own LAN listeners.
  const auto loopback = boost::asio::ip::address_v4::loopback();
  platform::awdl::set_bridge(std::make_shared<awdl_mux::AwdlMux>(s.runtime_, boost::asio::ip::tcp::endpoint(loopback, 53318),
                                                                 boost::asio::ip::tcp::endpoint(loopback, 53317)));
  if (adapters.network_cost) {
    platform::net_cost::set_provider(adapters.network_cost());
    (void)platform::net_cost::current_cost();
  }
}

void SessionOpener::boot_line(CoreSession& s) {
  const PeerWifiCaps caps = platform::peer_wifi::adapter_status();
  const PeerWifiLanes lanes = platform::peer_wifi::refresh_lane_availability();
  const std::string text = fmt::format(
      "core launched os={} device_type=desktop version={} journal_level={} dev_trace={} peer_wifi_caps={} "
      "peer_wifi_lanes={}",
      kPlatformOs, kCoreVersion, obs::journal::journal_level_name(s.journals_->journal_level()),
      s.journals_->trace_enabled() ? "true" : "false", render(caps), render(lanes));
  log::info(kCoreTarget, "{}", text);
  s.journals_->append_error_entry(kCoreTarget, text, "info", 0, s.clock_->unix_now_ms());
}

}  // namespace pn

#pragma once
// BleControlService: the core's side of the BLE control wire. It owns the
// plane around the registered radio (router and raw conns, "ble lock"), the
// visibility, the radio's capabilities and scan/advertising flags, the role
// state with its link table ("ble_role lock"), the pending pairings, the
// connect waiters, the dial watchdogs and the sweeper. The radio's reports
// come in through radio_listener() (a forwarder holding the service weakly);
// the commands call its verbs; what it needs above itself comes through its
// LinkHosts (host.hpp), and a kept link's lines go to the handlers registered
// with its LineRouter (line_router.hpp).
//
// Threads: radio reports arrive on the radio's strand, commands on offload
// threads, watchdogs and the sweeper are tasks on the runtime. The state is
// shared between them behind the named locks below, each taken alone.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/named_mutex.hpp"
#include "platform/async_runtime/notify.hpp"
#include "platform/async_runtime/safe_runtime.hpp"
#include "platform/clock/clock.hpp"
#include "ports/ble_discovery_listener.hpp"
#include "ports/ble_radio.hpp"
#include "ports/ble_radio_listener.hpp"
#include "ports/transports/control_transport.hpp"
#include "wires/ble/conn_table.hpp"
#include "wires/ble/friend_dial.hpp"
#include "wires/ble/host.hpp"
#include "wires/ble/line_router.hpp"
#include "wires/ble/link_table.hpp"
#include "wires/ble/net_change_task.hpp"
#include "wires/ble/reconnect_auth.hpp"
#include "wires/ble/rendezvous.hpp"
#include "wires/ble/router.hpp"

namespace pn::wires::ble {

enum class Visibility : std::uint8_t { Everyone = 0, ContactsOnly = 1, Off = 2 };
// "everyone", "contacts-only", "off", byte for byte.
Result<Visibility> parse_visibility_mode(std::string_view text);
// SHA-256(device key || "pellun/ble-visible/v1"), first 8 bytes.
std::array<std::uint8_t, 8> visible_tag(const std::array<std::uint8_t, 32>& device_key);

struct BleTimings {
  std::int64_t dial_result_wait_ms = 20'000;
  std::int64_t dial_grace_ms = 5'000;
  std::int64_t stale_dial_ms = 20'000;
  std::int64_t unauthenticated_link_ms = 120'000;
  std::int64_t reconnect_wait_ms = 30'000;
  std::int64_t sweep_period_ms = 5'000;
  std::int64_t dial_hold_limit_ms = 10'000;
  std::int64_t pairing_consent_ms = 120'000;
  // A reconnect proof not verified by then: the link is closed.
  std::int64_t handshake_budget_ms = 25'000;
  // How long the address of such a link is not taken as the peer's.
  std::int64_t unproven_address_backoff_ms = 60'000;
};

struct ReconnectTimings {
  std::int64_t backoff_base_ms = 500;
  std::int64_t backoff_cap_ms = 30'000;
  std::int64_t post_dial_wait_ms = 4'000;
  std::int64_t sighting_wait_ms = 300'000;
  std::int64_t background_limit_ms = 120'000;
};

// A peer auto-reconnect may re-dial.
struct ReconnectRow {
  std::optional<std::uint64_t> last_dial_mark;  // sightings when the last dial started
  std::optional<std::string> dial_address;
  std::optional<std::int64_t> not_before_ms;
  std::uint64_t sightings = 0;
  std::uint32_t attempts = 0;
  bool burst_running = false;
  bool authenticated = false;
  // An address whose link never proved the pairing, not taken as the
  // peer's dial address before the instant (monotonic ms).
  std::optional<std::pair<std::string, std::int64_t>> shunned;
};
inline constexpr std::size_t kDialedCap = 512;
// The sleep before attempt n (from 0): 500 ms doubling, at most 30 s.
std::int64_t burst_backoff_ms(std::uint32_t attempt, const ReconnectTimings& timings);

struct PendingBlePairing {
  std::string pairing_id;
  bool quick_share = false;
  std::int64_t deadline_unix_ms = 0;  // quick share only
};
inline constexpr std::size_t kPendingPairingCap = 8;

class BleWireLease;

// One conn's entry in the post-pairing table: its listener, or the lease of
// the send that took its lines (the table never keeps a lease alive).
struct PostPairingEntry {
  // The listener's end, awaited by a send that takes the conn.
  struct End {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    std::atomic<bool> serving{false};  // a line that starts a session is being served
    void finish();
    bool wait_for(std::chrono::milliseconds limit);
  };
  std::shared_ptr<async_runtime::Notify> cancel;
  std::shared_ptr<End> end;
  std::string peer_id;
  bool handshake = false;
  std::weak_ptr<BleWireLease> lease;
};

// The radio and the router it feeds; built when the radio is registered.
// Its raw conns are in the wire's conn table, emptied with each new plane.
struct BlePlane {
  std::shared_ptr<BleRadio> radio;
  std::shared_ptr<BleRouter> router;
};

class BleControlService final : public std::enable_shared_from_this<BleControlService>, public NetChangeContext {
 public:
  static std::shared_ptr<BleControlService> create(LinkHosts hosts, std::shared_ptr<SafeRuntime> runtime,
                                                   std::shared_ptr<Clock> clock, BleTimings timings = {});
  BleControlService(LinkHosts hosts, std::shared_ptr<SafeRuntime> runtime, std::shared_ptr<Clock> clock,
                    BleTimings timings);

  // Where the subsystems above register the handlers of the lines they serve.
  LineRouter& lines() { return lines_; }

  // Nothing runs until start_plane; async_stop ends the sweeper and every
  // watchdog (the session calls it when it closes).
  void start() {}
  void async_stop();

  // ---- the radio -----------------------------------------------------------------
  // An empty plane around the radio, replacing an earlier one.
  void set_radio(std::shared_ptr<BleRadio> radio);
  std::shared_ptr<BleRadio> radio();
  // What the radio reports to; it holds this service weakly.
  std::shared_ptr<BleRadioListener> radio_listener();

  // ---- the commands ----------------------------------------------------------------
  Status start_plane(const std::string& mode);
  Status stop_plane();
  bool plane_started();
  Visibility visibility();
  std::optional<bool> is_advertising_up();
  std::optional<bool> is_scanning_up();
  std::optional<BleRadioCapsReport> caps();
  // Advertising the rendezvous token is possible: plane up, visible, and
  // the radio can advertise.
  bool can_advertise();
  void set_discovery_listener(std::shared_ptr<BleDiscoveryListener> listener);

  // ---- dialling ----------------------------------------------------------------------
  Status dial(const std::string& target, bool preempt);
  void arm_dial_watchdog(const std::string& target);
  std::pair<bool, std::uint64_t> dial_in_flight(const std::string& target);
  void abandon_dial(const std::string& key);
  // Every authenticated link must be proven again before a send rides it;
  // how many links that moved.
  std::size_t demote_links(std::string_view cause);
  std::size_t apply_net_cost_changed() override;
  // ---- auto-reconnect --------------------------------------------------------------
  // A sighting of the peer at this address (its dial target from now on).
  void remember_peer(const std::string& peer_id, const std::string& address);
  // The peer a dial to this target was aimed at; at most 512 targets.
  void record_dialed(const std::string& peer_id, const std::string& target);
  std::optional<std::string> dialed_peer(const std::string& target);
  std::size_t dialed_count();
  void reset_peer(const std::string& peer_id);
  bool peer_authenticated(const std::string& peer_id);
  // A peer with a reconnect row: authenticated, its attempts and last dial mark cleared.
  void mark_reconnect_peer_authenticated(const std::string& peer_id);
  std::optional<std::string> peer_entry(const std::string& peer_id);
  std::optional<ReconnectRow> reconnect_row(const std::string& peer_id);
  std::map<std::string, ReconnectRow> reconnect_rows();
  // An unpaired peer is not re-dialled: its row goes.
  void forget_reconnect_peer(const std::string& peer_id);
  // A burst of dials now, for a trusted peer with an address and no link.
  void kick_peer(const std::string& peer_id);
  // A live link's conn id to the peer, dialling it when there is none.
  boost::asio::awaitable<Result<std::string>> redial_and_wait(std::string peer_id);
  // Where a connect waiter learns the dial text of a peer (the reconnect
  // table of the auto-reconnect, which remembers it per peer).
  void remember_dial_address(const std::string& peer_id, const std::string& address);
  Status register_pending_pairing(const std::string& peer, PendingBlePairing pairing);
  std::optional<PendingBlePairing> take_pending_pairing(const std::string& peer);

  // ---- the quick-share rendezvous (rendezvous_plane.cpp) ------------------------------
  // The token goes on the air in place of the identity beacon, and off again.
  Status start_advert(const RendezvousToken& token);
  void stop_advert();
  std::optional<RendezvousToken> advertised_token();
  // Asks the radio once more for the token's advert (a window parked while
  // the advertiser gave up); its outcome says whether it came back.
  void retry_advert(const RendezvousToken& token);
  // The target replaces any earlier one; the back-off starts afresh. Returns
  // the arming's id.
  std::uint64_t arm_target(RendezvousTarget target);
  // Takes the target out when it is this token's (any target when none).
  std::optional<RendezvousTarget> take_target(std::optional<RendezvousToken> token = std::nullopt);
  // Takes the target out only when it is that arming's.
  std::optional<RendezvousTarget> take_armed(std::uint64_t arming);
  bool target_armed(const RendezvousToken& token);
  // A refused rendezvous dial to the address: its back-off, and the taken
  // target put back while its deadline lasts.
  void record_refused_dial(const std::string& address, std::optional<RendezvousTarget> target);
  // Frees a link slot for a rendezvous dial: an idle link is torn down, never
  // one under a quick share (`quick_peers`), a transfer or a handshake.
  bool make_room_for_dial(const std::string& code_peer, std::string_view label,
                          const std::vector<std::string>& quick_peers);
  // Why the link cannot be given up (a quick share, a transfer, a
  // handshake on it); nothing when it is idle.
  std::optional<std::string> link_kept_for(const std::string& key, const std::string& conn,
                                           const std::vector<std::string>& quick_peers);
  // On a radio that holds one role at a time, this device's own idle links
  // (it dialled them) are given up so it advertises again: something it
  // shows is found only on the air. How many went.
  std::size_t free_peripheral_role();
  bool no_link_slot_left();
  // A refused inbound link may free an idle link's slot (see the link event).
  bool second_chance_for_inbound(const std::string& peer_handle);
  // This device leaves the redial of a lost link to the peer with that token.
  bool yields_dial(const std::string& peer_token);
  // An authenticated link held with its listener: the listener lets go of it
  // for a rendezvous, whose take-over waits for this end; null otherwise.
  std::shared_ptr<PostPairingEntry::End> ride_held_link(const std::string& conn);

  // ---- radio reports -------------------------------------------------------------------
  void handle_link_event(const std::string& conn, const std::string& peer_handle, bool central, std::uint16_t mtu);
  Status on_frame(const std::string& conn, std::span<const std::uint8_t> frame);
  void on_sighting(const std::string& conn, std::span<const std::uint8_t> beacon, std::int16_t rssi);
  void on_link_lost(const std::string& conn);
  void on_dial_failed(const std::string& conn);
  void on_frame_discarded(const std::string& conn);
  void log_scan_state(bool up);
  void on_radio_caps(BleRadioCapsReport caps);
  void report_advertising_outcome(bool advertising);
  void reset_advertiser_state();

  // ---- lookups -------------------------------------------------------------------------
  std::string peer_for_conn(const std::string& conn);
  std::shared_ptr<BleRawConn> raw_conn(const std::string& conn);
  bool has_conn(const std::string& conn);
  // The peer's remembered BLE handle still has a raw conn.
  bool has_live_link(const std::string& peer_id);
  // The peer's row in the link table is a live link the peer dialled.
  bool peer_has_inbound_link(const std::string& peer_id);
  // ---- reconnect authentication and the authenticated register -----------------------
  // The dialler of a link to a paired peer: the challenge with its own proof.
  void open_reconnect_challenge(const std::string& conn, const std::string& peer_id);
  // Protocol when the claimed peer has no record or its proof is wrong
  // (after an "unknown-peer" answer); a challenge that does not decode is
  // ignored.
  Status answer_reconnect_challenge(const std::string& conn, const control::ReconnectChallenge& challenge);
  // A wrong, short or late proof changes nothing.
  void verify_reconnect_proof(const std::string& conn, const std::string& peer_id, std::string_view proof);
  void mark_authenticated(const std::string& conn, std::optional<std::string> friend_account, bool pairing_proven);
  bool is_authenticated(const std::string& conn);
  bool pairing_proven(const std::string& conn);
  std::optional<std::string> authenticated_peer(const std::string& conn);
  std::vector<AuthenticatedConn> authenticated_conns();
  bool has_pending_challenge(const std::string& conn);
  // A quick-share token is on the air and the radio cannot dial meanwhile.
  bool holds_gatt_role();
  void forget_conn(const std::string& conn);
  // A conn the started plane's router or raw conns hold.
  bool conn_live(const std::string& conn);

  // ---- certificate authentication of a link (cert_auth.cpp) --------------------------
  // A link that failed to authenticate: torn down, its peer not dialled for
  // `cool_ms` and no longer counted as dialled.
  void cool_down_failed_link(const std::string& conn, const std::string& peer_id, std::int64_t cool_ms);
  // The peer has sent at least one frame on the conn since it was registered.
  bool conn_frame_seen(const std::string& conn);

  // ---- the listener of a kept link ---------------------------------------------------
  // Reads the conn's lines and dispatches each until the conn ends or the
  // listener is cancelled (a send takes the conn). `handshake`: the link the
  // peer dialled, read whatever the peer's relation.
  void arm_listener(const std::string& conn, const std::string& peer_id, bool handshake);
  void cancel_listener(const std::string& conn);
  // A link no handshake proved is let go (a link carrying a transfer is kept).
  void give_up_link(const std::string& conn);
  bool listener_armed(const std::string& conn);
  // ---- a send riding a held link (blocking: offload threads only) -------------------
  // The peer's held link, leased for the send, or a fresh dial's link.
  Result<ControlTransportHandle> open_transfer_wire(const std::string& peer_id);
  // A lease on the conn's lines; null when no listener or lease holds it.
  Result<std::shared_ptr<BleWireLease>> lease_held_wire(const std::string& conn);
  // The lease ended: the conn's listener reads its lines again.
  void release_reused_wire(const std::string& conn);
  // The peer's proven link went silent under an exchange: it needs a fresh dial.
  void mark_exchange_stranded(const std::string& peer_id);
  // The peer's link marked stranded is torn down, so the next send dials afresh.
  void drop_stranded_wire(const std::string& peer_id);
  // A device removed from the account: no redial, its listener cancelled and
  // its control wire closed (a wire carrying an accepted transfer is spared).
  void tear_down_revoked_peer(const std::string& peer_id);
  // A live authenticated link runs on the handle; a kept link is held on it.
  bool handle_has_live_auth_link(const std::string& handle);
  bool handle_has_post_pairing_link(const std::string& handle);
  boost::asio::awaitable<Status> dispatch_line(std::string conn, std::string peer_id,
                                               std::shared_ptr<BleRawConn> raw, std::string line);
  // A pairing line, bounded by the consent budget.
  boost::asio::awaitable<Status> pump_pairing_line(std::string conn, std::shared_ptr<BleRawConn> raw,
                                                   std::string line);
  std::vector<BleRouter::ConnView> conns();
  std::optional<PeekedSaltAdvert> peeked_seal_salt(const std::string& conn);
  std::vector<std::uint8_t> beacon_payload();
  // The link table's rows, copied under "ble_role lock".
  std::map<std::string, BleLinkRow> link_rows();
  // Publishes every row's link phase again, in the table's order, for a
  // phase listener that came after the links did.
  void replay_link_phases();
  std::uint32_t advertiser_restart_budget() const { return restart_budget_.load(); }
  // For the journal's state provider, which holds them weakly.
  const std::shared_ptr<Mutex<std::optional<bool>>>& advertising_cell() const { return advertising_up_; }
  const std::shared_ptr<Mutex<std::optional<bool>>>& scanning_cell() const { return scanning_up_; }
  Clock& clock() { return *clock_; }
  const BleTimings& timings() const { return timings_; }

 private:
  struct Waiter {
    std::shared_ptr<async_runtime::Notify> woken = std::make_shared<async_runtime::Notify>();
    Mutex<std::optional<std::string>> conn{"ble waiter conn lock"};
    std::atomic<bool> fired{false};
  };

  std::shared_ptr<BlePlane> plane();
  void apply_radio_actions(const std::shared_ptr<BleRadio>& radio, const RadioActions& actions, Visibility vis,
                           const std::vector<std::uint8_t>& beacon);
  // Under "ble_role lock": queues the radio step that the role state's
  // change asks for. Its serial when the caller has the turn: it runs the
  // steps (run_radio_turn) once it has let go of the lock, so that no radio
  // call is made under it and the radio still sees the steps in order.
  std::optional<std::uint64_t> queue_radio_step(BleRoleState& r, std::shared_ptr<BleRadio> radio, RadioActions actions,
                                                Visibility vis, std::vector<std::uint8_t> beacon);
  void run_radio_turn(std::uint64_t serial);
  void on_link_end(const std::string& conn);
  void release_peer(const std::string& peer);
  void disconnect_conn(const std::string& conn);
  void drop_conn(const std::string& conn);
  void teardown_control_wire(const std::string& conn, bool force);
  Status resolve_cross_connect(BleRoleState& role, const std::string& peer_handle, const std::string& conn,
                               const std::optional<std::pair<std::string, std::string>>& record,
                               std::optional<std::string>& aborted);
  void hand_over_dialled(const std::string& conn, const std::string& peer_handle, const std::string& key);
  void spawn_task(boost::asio::awaitable<void> task);
  // Closes a link whose opened challenge was not answered with a valid
  // proof within the handshake budget, and shuns its address for the peer.
  static boost::asio::awaitable<void> watch_reconnect_proof(std::weak_ptr<BleControlService> weak,
                                                            std::shared_ptr<Clock> clock, std::string conn,
                                                            std::string peer_id, std::array<std::uint8_t, 16> challenge,
                                                            std::int64_t budget_ms);
  void bind_authenticated_row(const std::string& conn);
  std::shared_ptr<BleWireLease> new_wire_lease(const std::string& conn, const PostPairingEntry& from);
  // The link table's key of the peer's link, under "ble_role lock".
  static std::optional<std::string> link_key_of(const BleLinkTable& links, const std::string& peer_id,
                                                const std::optional<std::string>& handle);
  static boost::asio::awaitable<void> run_listener(std::weak_ptr<BleControlService> weak, std::string conn,
                                                   std::string peer_id, std::shared_ptr<BleRawConn> raw,
                                                   std::shared_ptr<async_runtime::Notify> cancel,
                                                   async_runtime::Notify::Ticket ticket,
                                                   std::shared_ptr<PostPairingEntry::End> end, bool handshake);
  bool relation_worth_listening(const std::string& peer_id);
  // A sighting of the rendezvous token: true when it is the rendezvous's.
  bool rendezvous_sighting(const std::string& conn, const RendezvousToken& token);
  void note_peer_authenticated(const std::string& peer_id);
  // A pending pairing's link came up or its dial failed: quick share's
  // rendezvous takes its own, the pairing the rest.
  void pending_link_up(const std::string& pairing_id, const std::string& conn);
  void pending_failed(const std::string& pairing_id, const PnError& error);
  // The timed tasks start on the runtime after their spawn returns, when the
  // service may be gone: they take what they need of it up front and reach
  // it only through the weak handle.
  static boost::asio::awaitable<void> run_burst(std::weak_ptr<BleControlService> weak, std::shared_ptr<Clock> clock,
                                                ReconnectTimings t, std::string peer_id);
  static boost::asio::awaitable<void> run_watchdog(std::weak_ptr<BleControlService> weak,
                                                   std::shared_ptr<Clock> clock, std::chrono::milliseconds wait,
                                                   std::chrono::milliseconds grace, std::string target,
                                                   std::uint64_t generation, std::optional<std::string> pairing_id);
  static boost::asio::awaitable<void> run_sweeper(std::weak_ptr<BleControlService> weak, std::shared_ptr<Clock> clock,
                                                  std::chrono::milliseconds period,
                                                  std::shared_ptr<std::atomic<bool>> stop);
  void sweep_once();

  const std::shared_ptr<LinkBook> book_;
  const std::shared_ptr<BleConnTable> conns_;
  const std::shared_ptr<LinkPeers> peers_;
  const std::shared_ptr<BleWireHost> host_;
  LineRouter lines_;
  const std::shared_ptr<SafeRuntime> runtime_;
  const std::shared_ptr<Clock> clock_;
  const BleTimings timings_;

  Mutex<Visibility> visibility_{"ble_visibility lock", Visibility::Everyone};
  Mutex<std::shared_ptr<BlePlane>> plane_{"ble lock"};
  Mutex<std::optional<BleRoleState>> role_{"ble_role lock"};
  std::atomic<std::uint64_t> role_serial_{0};
  // Radio turns being run: the plane's stop waits them out before its own
  // radio calls, which must come after every step of the state it ends.
  std::atomic<std::uint32_t> radio_turns_{0};
  Mutex<std::optional<BleRadioCapsReport>> caps_{"ble_caps lock"};
  const std::shared_ptr<Mutex<std::optional<bool>>> advertising_up_ =
      std::make_shared<Mutex<std::optional<bool>>>("ble advertising_up lock");
  const std::shared_ptr<Mutex<std::optional<bool>>> scanning_up_ =
      std::make_shared<Mutex<std::optional<bool>>>("ble scanning_up lock");
  std::atomic<std::uint32_t> restart_budget_{3};
  Mutex<std::map<std::string, PendingBlePairing>> pending_pairings_{"ble_pending_pairing lock"};
  Mutex<std::map<std::string, std::shared_ptr<Waiter>>> waiters_{"ble connect waiters lock"};
  const ReconnectTimings reconnect_timings_{};
  Mutex<std::map<std::string, ReconnectRow>> reconnect_peers_{"ble reconnect peers lock"};
  Mutex<std::map<std::string, std::string>> dialed_{"ble reconnect dialed lock"};
  async_runtime::Notify sightings_;
  Mutex<std::vector<AuthenticatedConn>> authenticated_{"ble authenticated conns lock"};
  Mutex<std::map<std::string, std::array<std::uint8_t, 16>>> challenges_{"ble reconnect challenges lock"};
  Mutex<std::map<std::string, PostPairingEntry>> listeners_{"ble post-pairing cancels lock"};
  Mutex<std::shared_ptr<BleDiscoveryListener>> discovery_listener_{"ble discovery listener lock"};
  Mutex<std::shared_ptr<std::atomic<bool>>> sweep_stop_{"ble dial sweep shutdown lock"};
  // The task that demotes proven links when the network moves, while the plane runs.
  Mutex<std::shared_ptr<NetChangeTask>> net_watch_{"ble net change shutdown lock"};
  Mutex<std::vector<JoinHandle<void>>> tasks_{"ble tasks lock"};
  Mutex<RendezvousState> rendezvous_{"quick rendezvous lock"};
  FriendDialsServed friend_dials_served_;
};

}  // namespace pn::wires::ble

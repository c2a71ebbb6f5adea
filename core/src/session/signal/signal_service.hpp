#pragma once
// The signalling client as a service of the core session: it starts one
// client from the configured URL and wires what hangs on it (the offer
// wake-up, this device's server lane, a relay listener per roster device,
// the push task), tears it all down again, closes an idle connection in the
// background, kicks the client on the foreground edge (deferred while no
// server is configured, parked on the online edge while offline), keeps the
// same-account online set and opens relay anchors on demand.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "domain/crypto/primitives.hpp"
#include "domain/crypto/secret.hpp"
#include "domain/named_mutex.hpp"
#include "domain/pn_error.hpp"
#include "platform/async_runtime/join_handle.hpp"
#include "platform/async_runtime/safe_runtime.hpp"
#include "platform/clock/clock.hpp"
#include "domain/sm/peer_transfer.hpp"
#include "ports/session_owner.hpp"
#include "ports/transports/control_transport.hpp"
#include "session/account/account.hpp"
#include "session/account_server/clients.hpp"
#include "services/account_link/link_book.hpp"
#include "session/peers/peers.hpp"
#include "session/friends/friends.hpp"
#include "session/offers/offer_settle.hpp"
#include "session/revocation/revocations.hpp"
#include "session/roster/roster_service.hpp"
#include "session/settings/settings.hpp"
#include "session/signal/context.hpp"
#include "session/signal/signal_verbs.hpp"
#include "session/signal/heartbeat.hpp"
#include "session/signal/presence.hpp"
#include "session/signal/same_account_rows.hpp"

namespace pn::turn_creds {
class TurnCache;
}
namespace pn::signalling {
class Client;
class OfferNotify;
class PushQueue;
struct SignalPush;
}  // namespace pn::signalling

namespace pn::signal_service {

inline constexpr std::string_view kPresenceTarget = "pn::svc::presence";
inline constexpr std::string_view kSignalTarget = "pn::wire::server_signal";
inline constexpr std::string_view kNearbyTarget = "pn::svc::nearby";
inline constexpr std::chrono::milliseconds kIdleTick{15'000};
inline constexpr std::chrono::milliseconds kIdleLimit{60'000};
inline constexpr std::chrono::milliseconds kParkedRerun{60'000};
inline constexpr std::chrono::milliseconds kAnchorWait{10'000};
inline constexpr std::chrono::seconds kForegroundDebounce{5};

// What the service takes of the program and of the other services, at its build.
struct SignalParts {
  std::shared_ptr<Clock> clock;
  std::shared_ptr<SafeRuntime> runtime;
  crypto::RandomSource* random = nullptr;
  std::shared_ptr<SignalContext> context;
  std::shared_ptr<HeartbeatContext> heartbeat_context;
  // Who a device is; the heartbeat keeps the LAN addresses it hears of here.
  std::shared_ptr<peers::Relations> relations;
  std::shared_ptr<peers::Addresses> addresses;
  // The server's clients, and the account link with the signalling URL.
  std::shared_ptr<account_server::ServerClients> server;
  std::shared_ptr<account_link::LinkBook> link;
  std::shared_ptr<settings::PresenceSetting> presence;
  // Followed from the start: switched on, the client and the heartbeat are
  // re-armed on a thread of their own; off, both stop.
  std::shared_ptr<settings::PresenceFollowers> presence_followers;
  std::shared_ptr<revocation::DeferredRevocations> revocations;
  // The roster refresh the heartbeat asks for after a roster version change.
  std::shared_ptr<account::RosterRefresh> roster;
  // The rows of this account's devices follow the online set: the unified
  // list's, with the roster's certified names.
  std::shared_ptr<UnifiedDevices> devices;
  std::shared_ptr<roster_service::RosterNames> roster_names;
  // Followed from the start: a roster change serves the roster's devices and
  // brings their rows in line; this device's revocation stops the heartbeat.
  std::shared_ptr<roster_service::RosterFollowers> roster_followers;
  // An idle connection stays while a transfer with a peer runs.
  std::shared_ptr<sm::PeerTransferTable> peer_transfers;
  // Where relayed sessions go.
  std::weak_ptr<SessionOwner> owner;
  // The friends' pushes, presence, subscription and relay listeners; none
  // leaves them unhandled.
  std::shared_ptr<friends::SignalSide> friends;
  // The offers the heartbeat lists; none leaves them unhandled.
  std::shared_ptr<OfferIntake> offers;
  // The session's TURN credential, which the client's task keeps fresh and
  // its stop clears; the WebRTC transport reads it.
  std::shared_ptr<turn_creds::TurnCache> turn;
};

class SignalService final : public SignalVerbs,
                            public roster_service::RosterFollower,
                            public settings::PresenceFollower,
                            public std::enable_shared_from_this<SignalService> {
 public:
  explicit SignalService(SignalParts parts);
  ~SignalService() override;
  SignalService(const SignalService&) = delete;
  SignalService& operator=(const SignalService&) = delete;

  // The verbs start a client and the heartbeat from now on; the client
  // itself starts on demand, never here.
  void start();
  // Stops the client, the heartbeat and what hangs on them without waiting;
  // later verbs start nothing.
  void async_stop();
  // Waits for the heartbeat and TURN tasks, whose request may be out on the
  // HTTP client's thread. Plain threads only.
  void wait_stopped();

  // Presence.
  Status ensure_signal_client() override { return ensure(); }
  // A kick follows while the app is in the foreground with no registered client.
  Status start_heartbeat() override;
  void stop_heartbeat() override { heartbeat_->stop(); }
  void stop_signal_client() override { stop_client(); }
  void kick_signal_on_foreground() override { kick(); }

  // TurnCredentials.
  std::optional<transports::webrtc::CachedTurn> turn_credential() override;
  void serve_roster_devices() override;

  // The roster's changes, followed from the start.
  void roster_changed() override;
  void account_revoked() override { stop_heartbeat(); }
  // The presence switch, followed from the start.
  void presence_switched(bool on) override;
  // The re-arm: the client, then the heartbeat, the service held only for
  // each (the client's start may wait on the server); a failure is logged.
  static void rearm(std::weak_ptr<SignalService> weak);
  // A relay listener for each of these devices not served yet (a friend's);
  // nothing while no client runs.
  void serve_devices(const std::vector<std::string>& device_ids);
  // The friend accounts whose presence the running client asks the server for.
  void follow_friend_presence(std::vector<std::string> accounts);

  // Returns once a registered client runs, starting one when needed. The
  // three that start a client block until it registered or failed: never
  // on a runtime worker (block_on refuses it).
  Status ensure();
  // Stops what runs, then starts a client for `url` and wires its dependants.
  Status start_client(const std::string& url);
  void stop_client();
  // NoAccount before an account exists, changing nothing; else the client
  // restarted at `url` under the start lock, which the on-demand start takes
  // too; the URL is stored only when the client started. Blocks until the
  // client registered or failed: never on a runtime thread.
  Status restart_at(const std::string& url) override;
  // InvalidArgument "server url must start with ws:// or wss://"; stores the
  // URL and replays a deferred foreground kick once when presence is on.
  Status set_server_url(const std::string& url) override;
  // Stops the client and what hangs on it, then forgets the URL.
  void clear_server() override;
  void kick();
  // Whether a kick found no server configured since the last call; the
  // next accepted server URL takes it and replays the kick.
  bool take_deferred_kick() { return deferred_kick_.exchange(false); }
  // Whether the foreground edge is acted on: a repeat within 5 s of the
  // last one acted on is not, unless the edge changed.
  bool take_foreground_edge(bool changed);
  void note_activity();
  void apply_same_account_online(const std::vector<std::string>& ids);
  // The account's devices the server last said are online; none while no
  // client runs or before its first push.
  std::optional<std::set<std::string>> same_account_online();
  void replace_same_account_online(std::optional<std::set<std::string>> online);
  // The rows of the roster's devices brought in line with the online set
  // and the registration (same_account_rows.hpp).
  void reconcile_same_account_presence();
  // The running client as the session's verbs see it, while it is registered.
  std::shared_ptr<SignalClient> signal_client() override;
  void publish_client(std::shared_ptr<SignalClient> client);
  // The running client while it is registered.
  std::shared_ptr<signalling::Client> registered_client();
  // What the heartbeat waits on; offer and mailbox notices ring it.
  std::shared_ptr<signalling::OfferNotify> heartbeat_wake() const { return heartbeat_wake_; }
  std::size_t listener_count();
  heartbeat::Heartbeat& heartbeat() { return *heartbeat_; }
  // Best-effort server calls, each a task of its own.
  void push_wake(std::string kind) override;
  void cancel_offer_on_server(std::string offer_id) override;

  // The anchor rungs: an anchor, nothing (the rung did not open), or the
  // first send's error. Each waits up to its deadline for the on-demand
  // open, so it ends the process on a runtime worker.
  std::shared_ptr<signalling::Client> open_signal_on_demand();
  AnchorResult open_server_anchor(const std::string& peer);
  AnchorResult open_same_account_server_anchor(const std::string& peer) override;

 private:
  struct Gate;
  class HeartbeatSide;
  bool running() const { return running_->load(); }
  static boost::asio::awaitable<void> idle_watchdog(std::weak_ptr<SignalService> weak);
  static boost::asio::awaitable<void> rerun_parked_kick(std::weak_ptr<SignalService> weak);
  static boost::asio::awaitable<void> push_task(std::weak_ptr<SignalService> weak,
                                                std::shared_ptr<signalling::PushQueue> queue);
  void run_ws_kick();
  void start_turn_task();
  // A relay listener for each of the devices not served yet.
  void subscribe_devices(const std::shared_ptr<signalling::Client>& client, const std::vector<std::string>& device_ids);
  void release_gate();
  // The client and what hangs on it stop; off the runtime the TURN task is
  // waited for unless `wait_turn` is false (wait_stopped() waits then).
  void stop_client_parts(bool wait_turn);

  const std::shared_ptr<Clock> clock_;
  const std::shared_ptr<SafeRuntime> runtime_;
  crypto::RandomSource* const random_;
  const std::shared_ptr<SignalContext> context_;
  const std::shared_ptr<peers::Relations> relations_;
  const std::shared_ptr<account_server::ServerClients> server_;
  const std::shared_ptr<account_link::LinkBook> link_;
  const std::shared_ptr<settings::PresenceSetting> presence_;
  const std::shared_ptr<sm::PeerTransferTable> peer_transfers_;
  const std::shared_ptr<roster_service::RosterFollowers> roster_followers_;
  const std::shared_ptr<settings::PresenceFollowers> presence_followers_;
  const std::weak_ptr<SessionOwner> owner_;
  const std::shared_ptr<friends::SignalSide> friends_;
  const std::shared_ptr<turn_creds::TurnCache> turn_;
  // Shared with the heartbeat's side: whether the service runs, and the
  // account's devices the server last said are online with their rows.
  const std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(false);
  const std::shared_ptr<SameAccountRows> rows_;
  const std::shared_ptr<signalling::OfferNotify> heartbeat_wake_;
  const std::shared_ptr<heartbeat::HeartbeatHost> heartbeat_host_;
  const std::shared_ptr<heartbeat::Heartbeat> heartbeat_;

  std::mutex start_mutex_;  // one start at a time
  Mutex<std::shared_ptr<signalling::Client>> client_{"signal client lock"};
  Mutex<std::vector<JoinHandle<void>>> listeners_{"signal listeners lock"};
  // The devices a relay listener serves: the roster's and the friends'.
  Mutex<std::set<std::string>> subscribed_{"subscribed recv devices lock"};
  Mutex<std::optional<JoinHandle<void>>> watchdog_{"idle watchdog lock"};
  // Kept apart from the listeners: its request may be out on the HTTP
  // client's thread, so a stop off the runtime waits for its end.
  Mutex<std::optional<JoinHandle<void>>> turn_task_{"turn task lock"};
  Mutex<std::int64_t> activity_ms_{"ws activity lock", 0};
  std::atomic<bool> kick_in_flight_{false};
  std::atomic<bool> kick_parked_{false};
  std::atomic<bool> kick_again_{false};
  Mutex<std::shared_ptr<Gate>> anchor_gate_{"anchor ws dial lock"};
  std::atomic<bool> deferred_kick_{false};
  // Monotonic milliseconds of the last foreground edge acted on.
  Mutex<std::optional<std::int64_t>> foreground_kick_{"foreground kick lock"};
};

}  // namespace pn::signal_service

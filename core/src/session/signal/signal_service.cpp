/*
 * Owns the signalling connection and what hangs on it: relay listeners, the push task, the TURN
 * fetch and the published client view. start_client() builds these after stopping their
 * predecessors, and stop_client_parts() takes them down. Kicks, on-demand anchors and the presence
 * switch lead to ensure(), which lets one caller at a time start a client. Blocking starts get
 * their own OS threads, and background work holds the service weakly. Shutdown is async_stop(),
 * which signals, then wait_stopped(), which waits.
 */
#include "session/signal/signal_service.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "obs/log/log.hpp"
#include "platform/async_runtime/safe_runtime.hpp"
#include "platform/net_cost/registry.hpp"
#include "platform/thread/os_thread.hpp"
#include "services/account_link/server_heal.hpp"
#include "session/signal/presence_calls.hpp"
#include "session/signal/relay_listener.hpp"
#include "session/signal/turn_creds.hpp"
#include "wires/signal/client.hpp"
#include "wires/signal/relay.hpp"

namespace pn::signal_service {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using platform::net_cost::NetworkCost;

namespace {

// The session's view of a running client: its registered flag.
class RegisteredView final : public SignalClient {
 public:
  // The view holds the client strongly, so stop_client_parts() has to publish null before the
  // client can go.
  explicit RegisteredView(std::shared_ptr<signalling::Client> c) : client_(std::move(c)) {}
  bool registered() const override { return client_->is_registered(); }

 private:
  std::shared_ptr<signalling::Client> client_;
};

constexpr std::string_view kStoppedText = "signalling: the signal service is not running";

// A relayed sender no listener serves goes to the friends, who may know it.
class StrangerNotice final : public signalling::RelayStrangers {
 public:
  explicit StrangerNotice(std::weak_ptr<friends::SignalSide> friends) : friends_(std::move(friends)) {}
  void unknown_sender(const std::string& device_id) override {
    // Locked for each notice: once the friends service is gone, the notice is dropped.
    if (auto f = friends_.lock()) f->relay_sender_unknown(device_id);
  }

 private:
  const std::weak_ptr<friends::SignalSide> friends_;
};

}  // namespace

// The heartbeat's side of the service: its running flag and the rows,
// the settings and revocations it was given, and the contexts.
class SignalService::HeartbeatSide final : public heartbeat::HeartbeatHost {
 public:
  // Shares the flag and the rows by pointer, so the heartbeat needs no reference to the service
  // and no ownership cycle arises.
  HeartbeatSide(const SignalParts& p, std::shared_ptr<std::atomic<bool>> running, std::shared_ptr<SameAccountRows> rows)
      : context_(p.context),
        heartbeat_context_(p.heartbeat_context),
        presence_(p.presence),
        revocations_(p.revocations),
        roster_(p.roster),
        friends_(p.friends),
        offers_(p.offers),
        running_(std::move(running)),
        rows_(std::move(rows)) {}

  bool alive() override { return running_->load(); }
  bool presence_online() override { return presence_->presence_online(); }
  // Built anew from the current identity on each call, so a replaced account signs from the next
  // call on.
  std::optional<heartbeat::Signer> signer() override {
    auto id = context_->identity();
    if (!id) return std::nullopt;
    return heartbeat::Signer{id->account_id, id->device_id, id->signing_seed};
  }
  void release_deferred_revocations() override { revocations_->release_deferred(); }
  std::optional<boost::asio::ip::address_v4> lan_ipv4() override { return heartbeat_context_->lan_ipv4(); }
  std::optional<crypto::SecretKey32> account_key_material() override {
    return heartbeat_context_->account_key_material();
  }
  void reconcile_same_account_presence() override { rows_->reconcile(); }
  void apply_same_account_online(const std::vector<std::string>& ids) override { rows_->apply_online(ids); }
  bool take_friend_presence(const server_api::FriendPresence& entry) override {
    // False tells the heartbeat that nobody took the entry, here because the session has no
    // friends service.
    if (!friends_) return false;
    friends_->on_heartbeat_presence(entry);
    return true;
  }
  bool take_pending_offer(const server_api::PendingOffer& offer) override {
    if (!offers_) return false;
    return offers_->take_server_offer(offer.offer_id, offer.from_account, offer.sealed_payload, offer.total_size);
  }
  std::shared_ptr<TransferOfferListener> offer_listener() override { return heartbeat_context_->offer_listener(); }
  std::shared_ptr<FriendEventListener> friend_event_listener() override {
    return friends_ ? friends_->events() : nullptr;
  }
  Status refresh_roster() override {
    auto r = roster_->refresh_server_roster();
    if (!r) return fail(r.error());
    return {};
  }

 private:
  const std::shared_ptr<SignalContext> context_;
  const std::shared_ptr<HeartbeatContext> heartbeat_context_;
  const std::shared_ptr<settings::PresenceSetting> presence_;
  const std::shared_ptr<revocation::DeferredRevocations> revocations_;
  const std::shared_ptr<account::RosterRefresh> roster_;
  const std::shared_ptr<friends::SignalSide> friends_;
  const std::shared_ptr<OfferIntake> offers_;
  const std::shared_ptr<std::atomic<bool>> running_;
  const std::shared_ptr<SameAccountRows> rows_;
};

// One on-demand open, shared by its opener and whoever joins the wait. Waiters keep their own
// reference, so the gate outlives its removal from the slot.
struct SignalService::Gate {
  std::mutex mutex;  // "anchor ws gate lock"
  std::condition_variable cv;
  // Guarded by the mutex. It lets a waiter that arrives after the notification see that the
  // attempt is over.
  bool done = false;
};

// Members are initialised in the order of their declaration, not of this list: running_, rows_ and
// heartbeat_wake_ must be declared ahead of the heartbeat members that take them. The parts are
// copied rather than moved because p is read again near the end of the list.
SignalService::SignalService(SignalParts p)
    : clock_(p.clock),
      runtime_(p.runtime),
      random_(p.random),
      context_(p.context),
      relations_(p.relations),
      server_(p.server),
      link_(p.link),
      presence_(p.presence),
      peer_transfers_(p.peer_transfers),
      roster_followers_(p.roster_followers),
      presence_followers_(p.presence_followers),
      owner_(p.owner),
      friends_(p.friends),
      turn_(p.turn),
      rows_(std::make_shared<SameAccountRows>(p.clock, p.link, p.devices, p.roster_names)),
      heartbeat_wake_(std::make_shared<signalling::OfferNotify>()),
      heartbeat_host_(std::make_shared<HeartbeatSide>(p, running_, rows_)),
      heartbeat_(std::make_shared<heartbeat::Heartbeat>(clock_, runtime_, random_, heartbeat_wake_, heartbeat_host_,
                                                        server_, link_, p.addresses)) {}

// Weak references to the service have expired by now, so a task that still wakes up cannot lock it
// and ends by itself.
SignalService::~SignalService() {
  heartbeat_->stop();
  std::shared_ptr<signalling::Client> client = *client_.lock();
  if (client) client->stop();
  auto listeners = std::move(*listeners_.lock());
  for (auto& h : listeners) h.abort();
  if (auto w = std::move(*watchdog_.lock())) w->abort();
  if (auto turn = std::move(*turn_task_.lock())) {
    turn->abort();
    // A task holding the last reference can run this destructor on a runtime worker. Waiting there
    // could block the thread that the aborted fetch needs to finish.
    if (!async_runtime::detail::in_runtime_context()) (void)turn->wait();
  }
}

// Hands out weak references to itself, which needs an owning shared_ptr, so this cannot happen in
// the constructor.
void SignalService::start() {
  running_->store(true);
  if (roster_followers_) roster_followers_->follow(weak_from_this());
  if (presence_followers_) presence_followers_->follow(weak_from_this());
}

void SignalService::presence_switched(bool on) {
  if (on) {
    // Registration blocks, so switching on moves to its own thread; switching off is done in the
    // caller's.
    auto thread = spawn_os_thread("pn-presence-arm", [weak = weak_from_this()] { rearm(weak); });
    if (!thread) panic("failed to spawn thread");
    thread->detach();
    return;
  }
  stop_heartbeat();
  stop_signal_client();
}

// Locks the service separately for the two steps, so it can be destroyed between them. The
// heartbeat is started even when the socket failed.
void SignalService::rearm(std::weak_ptr<SignalService> weak) {
  if (auto self = weak.lock()) {
    Status ws = self->ensure_signal_client();
    if (!ws) log::debug(kPresenceTarget, "presence re-arm: no WS ({})", ws.error().message());
  }
  if (auto self = weak.lock()) {
    Status hb = self->start_heartbeat();
    if (!hb) log::debug(kPresenceTarget, "presence re-arm: no heartbeat ({})", hb.error().message());
  }
}

void SignalService::async_stop() {
  // Cleared first, so start_client() refuses from here on and tasks that check the flag end at
  // their next look.
  running_->store(false);
  if (auto w = std::move(*watchdog_.lock())) w->abort();
  heartbeat_->abort();
  stop_client_parts(/*wait_turn=*/false);
}

void SignalService::wait_stopped() {
  heartbeat_->stop();
  std::optional<JoinHandle<void>> turn = std::move(*turn_task_.lock());
  // Moving out of an optional leaves it engaged. Without the reset listener_count() would go on
  // counting the TURN task.
  turn_task_.lock()->reset();
  if (turn && !async_runtime::detail::in_runtime_context()) (void)turn->wait();
}

Status SignalService::start_heartbeat() {
  auto started = heartbeat_->start();
  // The page starts the heartbeat once this device is registered: a socket
  // the server refused before that comes up now, in the foreground.
  if (started && context_->foreground() && presence_->presence_online() && !registered_client()) kick();
  return started;
}

// Monotonic time, so a changed wall clock neither ends nor extends the idle period that
// idle_watchdog() measures.
void SignalService::note_activity() { *activity_ms_.lock() = clock_->monotonic_ms(); }

std::shared_ptr<signalling::Client> SignalService::registered_client() {
  auto c = client_.lock();
  if (*c && (*c)->is_registered()) return *c;
  return nullptr;
}

// For two served devices with TURN running this is four: two relay listeners, the push task beside
// them in the list, and the TURN task.
std::size_t SignalService::listener_count() {
  const bool turn = turn_task_.lock()->has_value();
  return listeners_.lock()->size() + (turn ? 1 : 0);
}

Status SignalService::ensure() {
  if (!running()) return fail(ErrorKind::Transport, std::string(kStoppedText));
  // Noted also when the client is already registered, so each use pushes the idle stop back.
  note_activity();
  if (registered_client()) return {};
  std::lock_guard start(start_mutex_);
  // Checked again under the lock: a caller that waited here may find the client another thread has
  // just registered, and must not replace it.
  if (registered_client()) return {};
  std::optional<std::string> url = *link_->cells.signal_url.lock();
  if (!url) return fail(ErrorKind::InvalidArgument, "no signal server configured");
  if (auto started = start_client(*url); !started) return started;
  auto w = watchdog_.lock();
  // A watchdog still running is kept, so repeated calls share one. It ends after stopping an idle
  // client, and the next start then spawns a new one.
  if (!*w || (*w)->is_finished()) *w = runtime_->spawn(idle_watchdog(weak_from_this()));
  return {};
}

// Unlike ensure(), replaces a client that is registered already, since the address may differ.
Status SignalService::restart_at(const std::string& url) {
  if (!context_->has_identity()) return fail(PnError::no_account());
  std::lock_guard start(start_mutex_);
  return start_client(url);
}

Status SignalService::set_server_url(const std::string& url) {
  if (!url.starts_with("ws://") && !url.starts_with("wss://"))
    return fail(ErrorKind::InvalidArgument, "server url must start with ws:// or wss://");
  *link_->cells.signal_url.lock() = url;
  // The URL has to be stored before this point, because kick() would defer itself again without
  // one.
  if (take_deferred_kick() && presence_->presence_online()) {
    log::debug(kPresenceTarget, "replaying the deferred WS kick (server now configured)");
    kick();
  }
  return {};
}

void SignalService::clear_server() {
  // The client is stopped before the address goes. Kicks after that are deferred until a new
  // address is set.
  stop_client();
  link_->cells.signal_url.lock()->reset();
}

// Its callers hold start_mutex_, so two starts cannot interleave. Without an account it fails
// before touching the old client; once past stop_client(), a failed start leaves no client at all.
// It blocks on the runtime, so it must not run on one of its threads.
Status SignalService::start_client(const std::string& url) {
  if (!running()) return fail(ErrorKind::Transport, std::string(kStoppedText));
  auto identity = context_->identity();
  if (!identity) return fail(PnError::no_account());
  stop_client();
  auto started = runtime_->block_on(signalling::Client::start(url, identity->device_id, identity->signing_seed,
                                                              signalling::ClientOptions{clock_, random_}));
  if (!started) return fail(started.error());
  std::shared_ptr<signalling::Client> client = *started;
  *link_->cells.signal_url.lock() = url;
  *client_.lock() = client;
  // Published before the rows are reconciled, because reconcile() asks this view whether the
  // client is registered.
  publish_client(std::make_shared<RegisteredView>(client));
  // The same notifier the heartbeat was built with, which lets the client wake it about an offer.
  client->set_offer_notify(heartbeat_wake_);
  context_->set_server_presence(identity->device_id, true);
  // The stop above dropped the online set, so until the server pushes one, roster devices that
  // have a row show as online.
  rows_->reconcile();

  auto queue = std::make_shared<signalling::PushQueue>();
  subscribe_devices(client, relations_->roster_devices());
  // The friends' presence is subscribed for the friend accounts of now.
  client->set_friend_listener(friends_ ? friends_->friend_accounts() : std::vector<std::string>{}, queue);
  if (friends_) client->set_relay_strangers(std::make_shared<StrangerNotice>(friends_));
  // Kept among the relay listeners, so stopping the client aborts it along with them.
  listeners_.lock()->push_back(runtime_->spawn(push_task(weak_from_this(), queue)));
  if (friends_) friends_->sweep_friends();
  start_turn_task();
  return {};
}

void SignalService::serve_roster_devices() {
  if (!running()) return;
  std::shared_ptr<signalling::Client> client = *client_.lock();
  if (!client || client->is_stopped()) return;
  subscribe_devices(client, relations_->roster_devices());
}

void SignalService::serve_devices(const std::vector<std::string>& device_ids) {
  if (!context_) return;
  std::shared_ptr<signalling::Client> client = *client_.lock();
  if (!client || client->is_stopped()) return;
  subscribe_devices(client, device_ids);
}

void SignalService::follow_friend_presence(std::vector<std::string> accounts) {
  std::shared_ptr<signalling::Client> client = *client_.lock();
  if (client && !client->is_stopped()) client->follow_friend_presence(std::move(accounts));
}

// Both locks are held for the whole loop, so concurrent calls cannot open two transports for one
// device.
void SignalService::subscribe_devices(const std::shared_ptr<signalling::Client>& client,
                                      const std::vector<std::string>& device_ids) {
  auto subscribed = subscribed_.lock();
  auto listeners = listeners_.lock();
  for (const auto& device : device_ids) {
    // The ids a, b, a give two listeners. Devices served since the last client stop are skipped
    // too.
    if (!subscribed->insert(device).second) continue;
    ControlTransportHandle transport = signalling::ServerSignalTransport::open(client, device);
    // The listener gets the session owner as a weak reference and takes over the transport.
    listeners->push_back(runtime_->spawn(serve_relay_peer(owner_, device, std::move(transport))));
  }
}

void SignalService::start_turn_task() {
  auto base = link_->base_url();
  auto identity = context_->identity();
  // The client runs without TURN when there is no server address, identity or account id; the
  // start does not fail for it.
  if (!base || !identity || identity->account_id.empty()) return;
  // The fetch watches the flag weakly, so a destroyed service reads as stopped.
  std::weak_ptr<std::atomic<bool>> running = running_;
  turn_creds::FetchInput in{*base,
                            identity->account_id,
                            identity->device_id,
                            identity->signing_seed,
                            clock_,
                            [running] {
                              auto r = running.lock();
                              return r && r->load();
                            },
                            turn_};
  *turn_task_.lock() = runtime_->spawn(turn_creds::fetch(std::move(in)));
}

void SignalService::push_wake(std::string kind) {
  if (!running()) return;
  auto client = server_->client();
  auto signer = heartbeat_host_->signer();
  if (!client || !signer) {
    log::debug(kPresenceTarget, {{"kind", kind}, {"error", client ? "no account" : client.error().display()}},
               "push wake failed");
    return;
  }
  // The task owns the server client from here and nobody waits for it: the caller returns at once
  // and the outcome is only logged.
  runtime_->spawn(presence_service::push_wake(std::make_shared<HealingServerApi>(std::move(*client)),
                                              std::move(*signer), std::move(kind), clock_->unix_now_ms() / 1000))
      .detach();
}

void SignalService::cancel_offer_on_server(std::string offer_id) {
  if (!running()) return;
  auto client = server_->client();
  auto signer = heartbeat_host_->signer();
  if (!client || !signer) {
    log::debug(kPresenceTarget,
               {{"offer_id", offer_id.substr(0, 8)}, {"error", client ? "no account" : client.error().display()}},
               "offer cancel DELETE did not land — the offer expires at the server instead");
    return;
  }
  // Passes the clock rather than a time, because the task may wait long for the network before it
  // signs.
  runtime_->spawn(presence_service::cancel_offer_on_server(std::make_shared<HealingServerApi>(std::move(*client)),
                                                           std::move(*signer), std::move(offer_id), clock_))
      .detach();
}

void SignalService::stop_client() { stop_client_parts(/*wait_turn=*/true); }

// Undoes start_client() and also works when no client exists. With wait_turn false it aborts the
// TURN fetch but leaves its handle in place for wait_stopped().
void SignalService::stop_client_parts(bool wait_turn) {
  std::shared_ptr<signalling::Client> client = *client_.lock();
  if (client) client->stop();
  std::vector<JoinHandle<void>> listeners;
  {
    auto g = listeners_.lock();
    // The handles are moved out so the aborts run without the lock. The clear that follows is
    // needed because a moved-from vector has no guaranteed content.
    listeners = std::move(*g);
    g->clear();
  }
  for (auto& h : listeners) h.abort();
  // Without this, the next client would take the devices as served already and open no listeners
  // for them.
  subscribed_.lock()->clear();
  if (wait_turn) {
    if (auto turn = std::move(*turn_task_.lock())) {
      turn->abort();
      if (!async_runtime::detail::in_runtime_context()) (void)turn->wait();
    }
    // The optional stays engaged after the move above, so it is emptied explicitly.
    turn_task_.lock()->reset();
  } else if (auto turn = turn_task_.lock(); *turn) {
    // Its end is waited for by wait_stopped().
    (*turn)->abort();
  }
  client_.lock()->reset();
  client.reset();
  if (friends_) friends_->client_stopped();
  // Comes after the fetch was aborted and, where waiting was possible, has ended, so that the
  // fetch does not store a credential behind the clear.
  turn_->clear();
  publish_client(nullptr);
  context_->drop_server_lanes("registration dropped");
  // Forgets the set without touching the rows. With neither a client nor a set, a later
  // reconcile() leaves them as they are.
  replace_same_account_online(std::nullopt);
}

std::shared_ptr<SignalClient> SignalService::signal_client() { return rows_->registered_client(); }

std::optional<transports::webrtc::CachedTurn> SignalService::turn_credential() { return turn_->turn_credential(); }

void SignalService::publish_client(std::shared_ptr<SignalClient> client) { rows_->publish_client(std::move(client)); }

std::optional<std::set<std::string>> SignalService::same_account_online() { return rows_->online(); }

void SignalService::replace_same_account_online(std::optional<std::set<std::string>> online) {
  rows_->replace_online(std::move(online));
}

void SignalService::reconcile_same_account_presence() { rows_->reconcile(); }

// A device new to the roster can reach this one over the relay too.
void SignalService::roster_changed() {
  serve_roster_devices();
  reconcile_same_account_presence();
}

// Locks the service anew for each push, so waiting on the queue does not keep it alive. It ends
// when the queue yields nothing or the service is gone.
asio::awaitable<void> SignalService::push_task(std::weak_ptr<SignalService> weak,
                                               std::shared_ptr<signalling::PushQueue> queue) {
  for (;;) {
    auto next = queue->recv();
    std::optional<signalling::SignalPush> push = co_await std::move(next);
    if (!push) co_return;
    auto self = weak.lock();
    if (!self) co_return;
    if (push->t == "device_presence") {
      // A frame without its set says nothing about which devices are online.
      if (push->online_devices) self->apply_same_account_online(*push->online_devices);
    } else if (auto friends = self->friends_) {
      // Released before the wait, so a slow friends handler holds only the friends service and not
      // this one.
      self.reset();
      co_await friends->on_push(std::move(*push));
    } else {
      log::debug(kPresenceTarget, {{"t", push->t}}, "signal push left unhandled: no friends service in this session");
    }
  }
}

void SignalService::apply_same_account_online(const std::vector<std::string>& ids) {
  rows_->apply_online(ids);
}

asio::awaitable<void> SignalService::idle_watchdog(std::weak_ptr<SignalService> weak) {
  std::shared_ptr<Clock> clock;
  // The task keeps the clock itself, so it can sleep without holding the service.
  if (auto s = weak.lock()) clock = s->clock_;
  if (!clock) co_return;
  for (;;) {
    if (!co_await clock->sleep_for(kIdleTick)) co_return;
    auto s = weak.lock();
    if (!s || !s->running()) co_return;
    const std::int64_t idle_ms = clock->monotonic_ms() - *s->activity_ms_.lock();
    // Whole seconds are compared: 59,999 ms of idling count as 59 s.
    if (idle_ms / 1000 < kIdleLimit.count() / 1000) continue;
    if (s->context_->foreground()) continue;
    if (s->peer_transfers_->rows().empty()) {
      // This runs on the runtime, so the stop aborts the TURN task without waiting for it.
      s->stop_client();
      co_return;
    }
    log::debug(kPresenceTarget, "signal WS idle past the timeout but a peer transfer is in flight — keeping it");
  }
}

// ---- the foreground kick --------------------------------------------------------------

void SignalService::kick() {
  if (!running()) return;
  if (!link_->cells.signal_url.lock()->has_value()) {
    // Remembered rather than dropped: set_server_url() replays it.
    deferred_kick_.store(true);
    log::debug(kPresenceTarget, "WS kick deferred — no signal server configured yet (replayed on set_server_url)");
    return;
  }
  if (!context_->has_identity()) {
    log::debug(kPresenceTarget, "WS kick skipped — no account on this device, nothing to register");
    return;
  }
  // The exchange lets one caller through to start the thread. Others leave a note in kick_again_,
  // which run_ws_kick() picks up.
  if (kick_in_flight_.exchange(true)) {
    kick_again_.store(true);
    return;
  }
  std::weak_ptr<SignalService> weak = weak_from_this();
  // ensure() blocks until the start has an outcome, so it gets a thread of its own.
  auto thread = spawn_os_thread("pn-ws-kick", [weak] {
    if (auto s = weak.lock()) s->run_ws_kick();
  });
  if (!thread) {
    log::warn(kPresenceTarget, "foreground WS kick FAILED: no thread available");
    // Given back by hand, since no thread will do it; otherwise later kicks would merely leave
    // notes.
    kick_in_flight_ = false;
    return;
  }
  thread->detach();
}

// A reported change always counts. Without one, calls within the debounce period return false and
// do not move the stamp, so frequent repeats cannot push the next accepted call away.
bool SignalService::take_foreground_edge(bool changed) {
  const std::int64_t now = clock_->monotonic_ms();
  auto slot = foreground_kick_.lock();
  if (!changed && *slot && (now - **slot) / 1000 <= kForegroundDebounce.count() - 1) return false;
  *slot = now;
  return true;
}

// Tries until it succeeds or nobody asks again. If a second kick arrives while the first try is
// failing, its note is consumed and ensure() runs once more. After giving up the flag, the thread
// goes on only if it failed, finds a new note and wins the flag back from a possible new thread.
void SignalService::run_ws_kick() {
  for (;;) {
    Status ok = ensure();
    // A kick asked for while this one ran (the registration may have landed
    // since the server refused this one) runs once more.
    if (!ok && kick_again_.exchange(false)) continue;
    // A success also answers the kicks noted during the try.
    if (ok) kick_again_.store(false);
    if (!ok) {
      if (platform::net_cost::current_cost() != NetworkCost::Offline) {
        log::warn(kPresenceTarget, "foreground WS kick FAILED, no relay registration this session: {}",
                  ok.error().display());
      } else {
        // However many kicks fail offline, one rerun task waits for the network.
        if (!kick_parked_.exchange(true)) runtime_->spawn(rerun_parked_kick(weak_from_this())).detach();
        log::debug(kPresenceTarget, "WS kick parked on the online edge: {}", ok.error().display());
      }
    }
    kick_in_flight_ = false;
    // One asked for between the last try and the flag's release.
    if (ok || !kick_again_.exchange(false) || kick_in_flight_.exchange(true)) return;
  }
}

asio::awaitable<void> SignalService::rerun_parked_kick(std::weak_ptr<SignalService> weak) {
  std::shared_ptr<Clock> clock;
  if (auto s = weak.lock()) clock = s->clock_;
  if (!clock) co_return;
  // Whichever comes first ends the wait, so the kick is retried after the time limit even if no
  // online edge is seen.
  auto online = platform::net_cost::wait_online();
  auto limit = clock->sleep_for(kParkedRerun);
  (void)co_await (std::move(online) || std::move(limit));
  auto s = weak.lock();
  if (!s || !s->running()) co_return;
  // Cleared before the new kick, so that one can park again if it too fails offline.
  s->kick_parked_ = false;
  log::debug(kPresenceTarget, "re-running the WS kick the offline gate refused");
  s->kick();
}

// ---- the server anchor rungs ----------------------------------------------------------

void SignalService::release_gate() {
  std::shared_ptr<Gate> gate;
  {
    auto slot = anchor_gate_.lock();
    // The slot is emptied before the waiters wake, so a caller arriving now begins a new attempt
    // instead of joining the finished one.
    gate = std::move(*slot);
    slot->reset();
  }
  if (!gate) return;
  {
    // Set under the gate's mutex, so the change cannot fall between a waiter's check and its wait.
    std::lock_guard lock(gate->mutex);
    gate->done = true;
  }
  gate->cv.notify_all();
}

// Blocks the caller until the shared attempt ends or the wait limit passes. Null means no
// registered client, whether through a stopped service, a missing address, a failed open or the
// timeout.
std::shared_ptr<signalling::Client> SignalService::open_signal_on_demand() {
  async_runtime::refuse_on_runtime_worker("opening the signalling client on demand");
  if (auto c = registered_client()) return c;
  if (!running() || !link_->cells.signal_url.lock()->has_value()) return nullptr;
  std::shared_ptr<Gate> gate;
  bool opener = false;
  {
    auto slot = anchor_gate_.lock();
    if (*slot) {
      gate = *slot;
    } else {
      gate = std::make_shared<Gate>();
      *slot = gate;
      // The caller that filled the slot starts the thread; those that find a gate just wait on it.
      opener = true;
    }
  }
  if (opener) {
    std::weak_ptr<SignalService> weak = weak_from_this();
    auto thread = spawn_os_thread("pn-anchor-ws", [weak] {
      auto s = weak.lock();
      if (!s) return;
      Status ok = s->ensure();
      // Released after a failure as well, so waiters need not sit out the limit.
      s->release_gate();
      if (!ok) log::debug(kNearbyTarget, "server anchor: on-demand WS open failed: {}", ok.error().display());
    });
    if (!thread) {
      // Others may have joined the gate meanwhile, and no thread will come to wake them.
      release_gate();
      return nullptr;
    }
    thread->detach();
  }
  // The deadline is the clock's: wake now and then to look at it.
  const std::int64_t deadline = clock_->monotonic_ms() + kAnchorWait.count();
  std::unique_lock lock(gate->mutex);
  while (!gate->done) {
    if (clock_->monotonic_ms() >= deadline) {
      lock.unlock();
      log::debug(kNearbyTarget, "server anchor: on-demand WS open did not finish in time — skipping the rung");
      // Only this wait is given up. The opening thread goes on, and its gate stays in the slot for
      // later callers until it finishes.
      return nullptr;
    }
    gate->cv.wait_for(lock, std::chrono::milliseconds(10));
  }
  lock.unlock();
  // The gate tells that the attempt ended, not how, so the client is looked up again.
  return registered_client();
}

AnchorResult SignalService::open_server_anchor(const std::string& peer) {
  // Refused before the wait for the on-demand open, not after it.
  async_runtime::refuse_on_runtime_worker("opening a server anchor");
  auto client = open_signal_on_demand();
  // An empty result means the rung is skipped; an error is kept for a send that failed.
  if (!client) return std::optional<ControlTransportHandle>{};
  // The salt advert goes out before the caller gets the transport, so the peer's listener has it
  // when candidates follow.
  ControlMessage advert(context_->salt_advert_for_peer(peer));
  ControlTransportHandle transport = signalling::ServerSignalTransport::open(client, peer);
  Status sent = runtime_->block_on(send_boxed(transport, std::move(advert)));
  if (!sent) return fail(sent.error());  // the transport goes, and its registration with it
  return std::optional<ControlTransportHandle>(std::move(transport));
}

AnchorResult SignalService::open_same_account_server_anchor(const std::string& peer) {
  // Checked first, so a device that is not this account's own opens no connection.
  if (!relations_->check_own_device(peer)) return std::optional<ControlTransportHandle>{};
  return open_server_anchor(peer);
}

}  // namespace pn::signal_service

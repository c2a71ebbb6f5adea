/*
 * Runs the presence loop as a spawned task: wait for connectivity, send a signed ping, apply the
 * answer, then pause until the delay passes or the wake-up rings. start() replaces a running task
 * and stop() aborts it. The task keeps a weak reference to the Heartbeat and takes a strong one
 * just for the steps around the ping, so the object can go while a ping or pause is pending.
 * apply() hands the answer's parts on in a fixed order, and the failure count kept in run() sets
 * the next delay.
 */
#include "session/signal/heartbeat.hpp"

#include <algorithm>
#include <limits>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/lan_candidate.hpp"
#include "obs/log/log.hpp"
#include "platform/net_cost/registry.hpp"
#include "platform/thread/os_thread.hpp"
#include "services/account_link/server_heal.hpp"
#include "session/signal/presence_calls.hpp"
#include "wires/signal/client.hpp"

namespace pn::heartbeat {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::int64_t kBaseMs = 20'000;
constexpr std::int64_t kCapMs = 300'000;
constexpr std::int64_t kRingSettle = 100;

}  // namespace

// No failure and one failure both give the 20 s base. With failed = 3 and random = 5000, p is 2,
// the scaled delay 80,000 ms and the jitter 5000 % 4001 = 999, so the result is 78,999 ms. At the
// cap the jitter still applies, giving 298 to 302 s.
std::int64_t delay_ms(std::uint32_t failed, std::uint16_t random) {
  const std::uint32_t p = std::min<std::uint32_t>(std::max<std::uint32_t>(failed, 1) - 1, 63);
  // 2^p x 20 s only matters below the cap, reached at p = 4.
  const std::int64_t scaled = p >= 4 ? kCapMs : std::min(kCapMs, (std::int64_t{1} << p) * kBaseMs);
  return scaled - 2'000 + random % 4001;
}

Heartbeat::Heartbeat(std::shared_ptr<Clock> clock, std::shared_ptr<SafeRuntime> runtime,
                     crypto::RandomSource* random, std::shared_ptr<signalling::OfferNotify> wake,
                     std::shared_ptr<HeartbeatHost> host, std::shared_ptr<account_server::ServerClients> server,
                     std::shared_ptr<account_link::LinkBook> link, std::shared_ptr<peers::Addresses> addresses)
    : clock_(std::move(clock)),
      runtime_(std::move(runtime)),
      random_(random),
      wake_(std::move(wake)),
      host_(std::move(host)),
      server_(std::move(server)),
      link_(std::move(link)),
      addresses_(std::move(addresses)) {}

Heartbeat::~Heartbeat() { stop(); }

bool Heartbeat::running() {
  auto t = task_.lock();
  return *t && !(*t)->is_finished();
}

Status Heartbeat::start() {
  if (!host_->alive()) return fail(ErrorKind::Internal, "the heartbeat's signal service is stopped");
  if (server_->parked()) return fail(ErrorKind::CertInvalid, "device revoked: this device was removed from the account");
  // The opt-out is a success, not an error, and it also ends a task started before presence was
  // turned off.
  if (!host_->presence_online()) {
    stop();
    log::debug(kTarget, "heartbeat not started: presence opt-out is on");
    return {};
  }
  // The client and the signer are fetched before stop(), so a failure here returns with the
  // earlier task still pinging.
  auto client = server_->client();
  if (!client) return fail(client.error());
  auto signer = host_->signer();
  if (!signer) return fail(PnError::no_account());
  stop();
  JoinHandle<void> h = runtime_->spawn(
      run(weak_from_this(), std::make_shared<HealingServerApi>(std::move(*client)), std::move(*signer)));
  auto slot = task_.lock();
  if (*slot) slot->reset();  // a racing start's task keeps running; only its handle goes
  *slot = std::move(h);
  return {};
}

void Heartbeat::stop() {
  std::optional<JoinHandle<void>> h;
  {
    // The handle is taken out under the lock and waited on after the lock is released, so a slow
    // ping does not block running(), abort() or a new start(). The reset is needed because a
    // moved-from optional still holds a value.
    auto slot = task_.lock();
    h = std::move(*slot);
    slot->reset();
  }
  if (!h) return;
  h->abort();
  // A ping may be out on the HTTP client's thread: off the runtime, wait
  // for the task to end so nothing outlives the session's runtime.
  if (!async_runtime::detail::in_runtime_context()) (void)h->wait();
}

void Heartbeat::abort() {
  auto slot = task_.lock();
  if (*slot) (*slot)->abort();
}

std::uint16_t Heartbeat::jitter_source() {
  std::array<std::uint8_t, 2> b{};
  // 2000 is the middle of the jitter range: without random bytes the first delay is 20,000 - 2,000
  // + 2,000, exactly 20 s.
  if (!random_ || !random_->fill(b)) return 2000;
  return static_cast<std::uint16_t>(b[0] << 8 | b[1]);
}

// A candidate is optional: without an address or key material, or when sealing fails or the result
// is over the cap, the ping simply goes out without one.
std::optional<std::vector<std::uint8_t>> Heartbeat::own_candidate(const Signer& signer) {
  auto ip = host_->lan_ipv4();
  if (!ip) return std::nullopt;
  auto material = host_->account_key_material();
  if (!material) return std::nullopt;
  // The clamp to 0 comes before the unsigned cast, which would turn a negative clock reading into
  // a huge timestamp.
  auto sealed = lan_candidate::seal(material->span(), signer.device_id, *ip,
                                    static_cast<std::uint64_t>(std::max<std::int64_t>(clock_->unix_now_ms(), 0)),
                                    random_ ? *random_ : crypto::os_random());
  if (!sealed) {
    log::debug(kTarget, "sealing our LAN candidate failed: {}", sealed.error().display());
    return std::nullopt;
  }
  if (sealed->size() > kCandidateCap) {
    log::warn(kTarget, {{"len", std::to_string(sealed->size())}, {"cap", std::to_string(kCandidateCap)}},
              "LAN candidate over the server cap — not sent");
    return std::nullopt;
  }
  return std::move(*sealed);
}

asio::awaitable<void> Heartbeat::run(std::weak_ptr<Heartbeat> weak, std::shared_ptr<HealingServerApi> client,
                                     Signer signer) {
  std::uint32_t failed = 0;
  std::uint32_t transient_run = 0;
  for (;;) {
    auto online = platform::net_cost::wait_online();
    co_await std::move(online);
    std::int64_t delay = 0;
    std::shared_ptr<signalling::OfferNotify> wake;
    std::shared_ptr<Clock> clock;
    {
      // The strong reference lasts to the end of this block apart from the ping itself. The clock
      // and the wake-up are copied out because the pause below runs without the Heartbeat.
      auto self = weak.lock();
      if (!self || !self->host_->alive()) co_return;
      clock = self->clock_;
      wake = self->wake_;
      self->host_->release_deferred_revocations();
      nlohmann::json body = nlohmann::json::object();
      // The candidate has to be in the object before signed_body() takes it, since the signature
      // is made there.
      if (auto candidate = self->own_candidate(signer)) body["lan_candidate"] = encoding::base64_encode(*candidate);
      body = presence_service::signed_body(signer, kPingPath, clock->unix_now_ms() / 1000, std::move(body));
      self.reset();  // the session may go while the ping is out
      auto ping = client->presence_ping(std::move(body));
      server_api::ServerResult<server_api::PresencePing> answer = co_await std::move(ping);
      self = weak.lock();
      // The session may have stopped during the ping, so the answer is dropped unless the host is
      // still alive.
      if (!self || !self->host_->alive()) co_return;
      if (answer) {
        failed = 0;
        transient_run = 0;
        self->link_->note_heartbeat(clock->unix_now_ms() / 1000);
        self->apply(*answer);
      } else if (answer.error().kind == ServerApiError::Kind::DeviceRevoked) {
        log::warn(kTarget, "heartbeat stopped: this device was revoked from the account");
        // Revocation is final for this task: it ends without another ping, and running() turns
        // false.
        co_return;
      } else if (answer.error().kind == ServerApiError::Kind::RateLimited) {
        // Being rate limited proves that the server was reached, so the delay grows but the run of
        // transient failures starts over. Two transient failures, a rate limit and another
        // transient failure leave failed at 4 and transient_run at 1.
        self->host_->reconcile_same_account_presence();
        ++failed;
        transient_run = 0;
      } else {
        log::debug(kTarget, {{"error", answer.error().display()}}, "heartbeat ping failed (transient)");
        self->host_->reconcile_same_account_presence();
        ++failed;
        ++transient_run;
        // Fires at the 3rd, 6th and 9th transient failure in a row and so on. The pool is reset
        // before the new client is requested, and if that request fails the loop goes on with the
        // client it has.
        if (transient_run % 3 == 0) {
          log::warn(kTarget, {{"failed_beats", std::to_string(transient_run)}},
                    "heartbeat: recycling the pooled server connection after consecutive failed beats");
          server_api::pool::reset_clients();
          if (auto fresh = self->server_->client()) {
            client = std::make_shared<HealingServerApi>(std::move(*fresh));
          } else {
            log::warn(kTarget, {{"error", fresh.error().display()}},
                      "heartbeat: rebuilding the server adapter failed; keeping the current one");
          }
        }
      }
      delay = delay_ms(failed, self->jitter_source());
    }
    auto pause = clock->sleep_for(std::chrono::milliseconds(delay));
    auto rung = wake->wait();
    auto which = co_await (std::move(pause) || std::move(rung));
    // A ring cuts the pause short but leaves the failure count alone. Rings that arrive during the
    // 100 ms settle are taken together with the first, so a burst leads to one early ping.
    if (which.index() == 1) {
      auto settle = clock->sleep_for(std::chrono::milliseconds(kRingSettle));
      if (!co_await std::move(settle)) co_return;
      (void)wake->try_take();
    } else if (!std::get<0>(which)) {
      co_return;  // aborted
    }
  }
}

void Heartbeat::apply(const server_api::PresencePing& ping) {
  std::size_t left_presence = 0;
  for (const auto& f : ping.friend_presence)
    if (!host_->take_friend_presence(f)) ++left_presence;
  std::size_t left_offers = 0;
  for (const auto& o : ping.pending_offers)
    if (!host_->take_pending_offer(o)) ++left_offers;
  if (left_presence + left_offers > 0)
    log::debug(kTarget, {{"friend_presence", std::to_string(left_presence)}, {"pending_offers", std::to_string(left_offers)}},
               "heartbeat entries left: no service in this session takes them");
  for (const auto& m : ping.mailbox_notify) {
    auto listener = host_->offer_listener();
    // The listener is checked before the id is recorded: a notice that nobody could hear stays
    // unseen and is delivered if a later ping repeats it. The set's lock is released before the
    // listener is called, so the callback does not run under it.
    if (!listener) continue;
    if (!seen_mailbox_.lock()->insert(m.item_id)) continue;
    listener->on_mailbox_notify(m.item_id, m.from_account, m.size_bytes);
  }
  for (const auto& r : ping.friend_requests) {
    // As the pushes are: a longer id is nobody's account.
    if (r.empty() || r.size() > kMaxRequestIdBytes) continue;
    auto listener = host_->friend_event_listener();
    if (!listener) continue;
    if (!seen_requests_.lock()->insert(r)) continue;
    listener->on_event(FriendEvent::request(r));
  }
  if (!ping.sent_receipts.empty()) {
    std::vector<std::pair<std::string, std::string>> receipts;
    for (const auto& r : ping.sent_receipts) receipts.emplace_back(r.item_id, r.state);
    auto events = receipts_.apply(receipts);
    if (!events.empty()) {
      if (auto listener = host_->offer_listener())
        for (const auto& e : events) listener->on_friend_send_receipt(e.batch_id, e.state);
    }
  }
  // An absent list leaves the siblings' presence untouched, while an empty one is still passed on
  // as an answer.
  if (ping.online_devices) host_->apply_same_account_online(*ping.online_devices);
  apply_lan_candidates(ping.lan_candidates);
  if (ping.roster_version) apply_roster_version(*ping.roster_version);
}

void Heartbeat::apply_lan_candidates(const std::map<std::string, std::vector<std::uint8_t>>& candidates) {
  if (candidates.empty()) return;
  auto material = host_->account_key_material();
  auto signer = host_->signer();
  if (!material || !signer) return;
  const std::int64_t now_ms = clock_->unix_now_ms();
  for (const auto& [device, sealed] : candidates) {
    // Our own entry and devices the address book does not accept are skipped before any
    // decryption.
    if (device == signer->device_id || !addresses_->book_accepts(device)) continue;
    auto opened = lan_candidate::open(material->span(), device, sealed, now_ms);
    if (opened) {
      addresses_->remember_lan_address(device, opened->address, static_cast<std::int64_t>(opened->timestamp_ms));
      continue;
    }
    // A bad entry can come back with every ping, so drops_ limits the logging per device, timed by
    // the monotonic clock rather than the wall clock.
    if (!drops_.should_log(device, clock_->monotonic_ms())) continue;
    log::debug(kTarget, {{"device", device.substr(0, 8)}, {"len", std::to_string(sealed.size())}},
               "dropping an unopenable sibling LAN candidate: {}", opened.error().display());
  }
}

void Heartbeat::apply_roster_version(std::int64_t version) {
  const LinkStatus link = link_->status();
  // Any difference triggers a refetch, a lower version included.
  if (!link.registered || link.roster_version == version) return;
  // exchange() returns the previous value, so a refetch already under way makes this call return.
  // Nothing is queued; a later ping compares the versions again.
  if (roster_refetch_->exchange(true)) return;
  // The detached thread may outlive the Heartbeat, so it shares ownership of the flag and holds
  // the host weakly.
  std::weak_ptr<HeartbeatHost> weak = host_;
  auto flag = roster_refetch_;
  auto thread = spawn_os_thread("pn-roster-refetch", [weak, flag] {
    if (auto host = weak.lock()) {
      if (auto r = host->refresh_roster(); !r)
        log::debug("pn::svc::account_link", "roster refetch after version mismatch failed: {}", r.error().display());
    }
    // Cleared after a failure or a vanished host too, otherwise no later mismatch could start a
    // refetch.
    flag->store(false);
  });
  if (!thread) panic("failed to spawn thread");
  thread->detach();
}

}  // namespace pn::heartbeat

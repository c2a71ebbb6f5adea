/*
 * Runs the background loops of nearby discovery and keeps the tables the LAN intake consults
 * between sightings. start() supplies the runtime; without it, spawn refuses and the verbs start
 * no loop. Each loop shares a stop flag with a slot in the service, and stopping means raising
 * that flag and emptying the slot, so a loop ends at its own next check. An advertiser that lacks
 * an address is handed to the address watch, which calls start_advertiser itself once one appears.
 * Each table has its own mutex, and no method here takes a second lock while holding one.
 */
#include "session/nearby_lan/nearby_lan.hpp"

#include <algorithm>
#include <chrono>

#include "domain/panic.hpp"
#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "platform/async_runtime/safe_runtime.hpp"
#include "platform/net/socket_addr.hpp"
#include "services/discovery/engine/unified_devices/device.hpp"
#include "services/discovery/nearby/advertiser.hpp"
#include "services/discovery/nearby/announce.hpp"
#include "services/discovery/nearby/pairing_flow.hpp"
#include "services/discovery/nearby/receive_loop.hpp"
#include "services/discovery/nearby/visibility.hpp"

namespace pn::nearby_lan {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto kLanWatchPeriod = 5s;
constexpr auto kRefeedPeriod = 30s;

std::string endpoint_text(const tcp::endpoint& e) { return platform::net::socket_addr_text(e); }

// A null flag means nothing was started. Nothing here lowers a raised flag: a restart makes a new
// one, so a loop that has not yet noticed its stop cannot be revived by its successor.
void raise(std::shared_ptr<std::atomic<bool>> flag) {
  if (flag) flag->store(true);
}

}  // namespace

NearbyLanService::NearbyLanService(std::shared_ptr<NearbyLanContext> context, std::shared_ptr<Clock> clock,
                                   std::shared_ptr<nearby::PairingAddrs> pairing_addrs)
    : context_(std::move(context)),
      clock_(std::move(clock)),
      pairing_addrs_(std::move(pairing_addrs)),
      visibility_(std::make_shared<nearby::NearbyVisibility>([clock = clock_]() -> std::uint64_t {
        // The cast would turn a negative reading into a huge time, so such a reading counts as 0.
        const std::int64_t now = clock->monotonic_ms();
        return now < 0 ? 0 : static_cast<std::uint64_t>(now);
      })) {}

NearbyLanService::~NearbyLanService() { async_stop(); }

void NearbyLanService::start(SafeRuntime& runtime) { runtime_.store(&runtime); }

void NearbyLanService::async_stop() {
  // The runtime goes first, so that a verb called during the teardown finds none and spawns
  // nothing after its flag slot was emptied.
  runtime_.store(nullptr);
  awaiting_lan_addr_.store(false);
  for (auto* slot : {&advert_stop_, &lan_watch_stop_, &friend_refeed_stop_}) raise(std::exchange(*slot->lock(), nullptr));
  // The slot's lock ends with the initializer, so stop() runs without it and may take its time or
  // call back.
  if (auto scan = std::exchange(*scan_.lock(), nullptr)) scan->stop();
}

// The task is dropped without being run when this returns false, so a caller that stored a stop
// flag for it must undo that.
bool NearbyLanService::spawn(asio::awaitable<void> task) {
  SafeRuntime* runtime = runtime_.load();
  if (!runtime) return false;
  runtime->spawn(std::move(task));
  return true;
}

// ---- the advertiser

NearbySocketOpener NearbyLanService::opener() {
  // The opener is copied out, so callers run it without holding the lock.
  if (auto o = *socket_opener_.lock()) return o;
  return [context = context_] { return context->open_socket(); };
}

void NearbyLanService::set_socket_opener(NearbySocketOpener opener) { *socket_opener_.lock() = std::move(opener); }

Result<tcp::endpoint> NearbyLanService::advertised_addr() {
  // A set address wins over the interface lookup, which is made anew on each call and so follows a
  // change of network.
  if (auto g = *advertised_addr_.lock()) return *g;
  if (auto ip = context_->local_lan_ip()) return tcp::endpoint(*ip, nearby::kControlPort);
  return fail(ErrorKind::Transport, std::string(kNoLanAddress));
}

void NearbyLanService::set_advertised_addr(std::optional<tcp::endpoint> addr) {
  *advertised_addr_.lock() = std::move(addr);
}

void NearbyLanService::stop_advertiser() { raise(std::exchange(*advert_stop_.lock(), nullptr)); }

void NearbyLanService::stop_lan_watch() {
  awaiting_lan_addr_.store(false);
  raise(std::exchange(*lan_watch_stop_.lock(), nullptr));
}

bool NearbyLanService::advertising() { return *advert_stop_.lock() != nullptr; }

Status NearbyLanService::start_advertiser() {
  // The old loop is stopped before anything that can fail, so an error from here on leaves the
  // device without an advertiser rather than with one announcing stale fields.
  stop_advertiser();
  auto id = context_->identity();
  if (!id) return fail(id.error());
  auto addr = advertised_addr();
  if (!addr) return fail(addr.error());
  nearby::NearbyAdvertFields f;
  f.alias = id->display_name.empty() ? std::string(nearby::kNearbyDeviceAlias) : id->display_name;
  f.device_type = id->device_type;
  f.type = id->device_type;
  f.fingerprint = id->tls_fingerprint;
  f.device_id = id->device_id;
  f.control_addr = endpoint_text(*addr);
  f.identity_token = discovery::ble_visible_alias(id->device_pub);
  auto socket = opener()();
  if (!socket) return fail(socket.error());
  // The salt is drawn per start and lives with this run's sources. There is no fallback to a
  // weaker salt: a failing generator ends in the panic.
  auto salt = crypto::random_array<32>();
  if (!salt) panic("OS CSPRNG must be available");

  auto ctx = std::make_shared<nearby::NearbyAdvertContext>();
  ctx->fields = std::move(f);
  ctx->socket = std::move(*socket);
  ctx->visibility = visibility_;
  ctx->sources = context_->advert_sources(crypto::SecretKey32(*salt));
  ctx->visible_targets = context_->unicast_targets(false);
  ctx->dark_targets = context_->unicast_targets(true);
  ctx->clock = clock_;
  // The flag is in its slot before the spawn, so a stop that arrives in between still reaches the
  // loop.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  *advert_stop_.lock() = stop;
  if (!spawn(nearby::advert_loop(nearby::kAdvertPeriod, std::move(ctx), stop))) {
    // Empties the slot again; otherwise advertising() would report a loop that never ran.
    stop_advertiser();
    return fail(ErrorKind::Internal, "nearby discovery is stopped");
  }
  return {};
}

void NearbyLanService::start_advertising(bool address_known) {
  if (!address_known) {
    watch_for_lan_address("no LAN advert until one appears");
    return;
  }
  if (auto r = start_advertiser(); !r)
    pn::log::warn(log_targets::svc_discovery, {{"err", r.error().display()}}, "LAN advertiser not started");
}

// Holds the service weakly: the watch ends with it.
asio::awaitable<void> NearbyLanService::lan_address_watch(Flag stop, std::weak_ptr<NearbyLanService> weak,
                                                          std::shared_ptr<Clock> clock) {
  for (;;) {
    // A false result from the sleep ends the watch. The strong reference below is taken after the
    // sleep and released before the next one, so a sleeping watch does not keep the service alive.
    if (!co_await clock->sleep_for(kLanWatchPeriod)) co_return;
    auto s = weak.lock();
    if (stop->load() || !s || !s->awaiting_lan_addr_.load()) co_return;
    if (!s->advertised_addr()) continue;
    if (auto r = s->start_advertiser(); !r) {
      pn::log::warn(log_targets::svc_discovery, {{"err", r.error().display()}},
                    "a LAN address appeared but the advertiser still would not start");
      // The address may have come before the socket could be opened, so a failed start is tried
      // again after the next period.
      continue;
    }
    // stop_lan_watch may have cleared the mark meanwhile; the exchange logs the adoption just when
    // it was still awaited.
    if (s->awaiting_lan_addr_.exchange(false))
      pn::log::info(log_targets::svc_discovery,
                    "a LAN address appeared under a live visibility — advertiser adopted it");
    co_return;
  }
}

void NearbyLanService::watch_for_lan_address(std::string_view reason) {
  // The logged retry_s is written by hand and has to change together with kLanWatchPeriod.
  pn::log::warn(log_targets::svc_discovery, {{"retry_s", "5"}}, "no LAN address for the advertiser — {}", reason);
  // Set before the spawn, because the watch quits at its first wake if it finds this false.
  awaiting_lan_addr_.store(true);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  *lan_watch_stop_.lock() = stop;
  (void)spawn(lan_address_watch(std::move(stop), weak_from_this(), clock_));
}

// ---- the scan

Result<std::shared_ptr<nearby::NearbyDiscoveryService>> NearbyLanService::scan() {
  // The lock is released before the context is asked and the service built. An error leaves the
  // slot empty, so a later call tries again.
  if (auto g = *scan_.lock()) return g;
  auto listener = context_->scan_listener();
  auto id = context_->identity();
  if (!id) return fail(id.error());
  auto svc = std::make_shared<nearby::NearbyDiscoveryService>(id->tls_fingerprint, opener(), clock_,
                                                              nearby::kStaleWindow, id->device_id);
  svc->set_listener(std::move(listener));
  // Another caller may have built a scan meanwhile. The first one stored wins and this one is
  // dropped, so both callers share one scan.
  auto g = scan_.lock();
  if (*g) return *g;
  *g = svc;
  return svc;
}

std::shared_ptr<nearby::NearbyDiscoveryService> NearbyLanService::built_scan() { return *scan_.lock(); }

bool NearbyLanService::scan_running() {
  auto g = scan_.lock();
  return *g && (*g)->is_started();
}

bool NearbyLanService::is_discovering() { return !friend_scan_owns_nearby_.load() && scan_running(); }

std::shared_ptr<NearbyDiscoveryListener> NearbyLanService::page_listener() { return *page_listener_.lock(); }

void NearbyLanService::set_page_listener(std::shared_ptr<NearbyDiscoveryListener> page) {
  std::shared_ptr<NearbyDiscoveryListener> old = std::exchange(*page_listener_.lock(), std::move(page));
  // The new page has been told of no device yet, so it must not be told of losses that belong to
  // the old one.
  page_shown_.lock()->clear();
}

void NearbyLanService::note_shown(const std::string& device_id) { page_shown_.lock()->insert(device_id, true); }

// Erasing makes the answer true once per note_shown, so a repeated loss is not told twice.
bool NearbyLanService::take_shown(const std::string& device_id) { return page_shown_.lock()->erase(device_id); }

bool NearbyLanService::claim_pin_proof(const std::string& device_id, std::int64_t now_ms) {
  auto p = pin_proofs_.lock();
  if (auto it = p->map.find(device_id); it != p->map.end()) {
    // The spacing counts from the start of the last proof, not its end: one begun at 10000 and
    // ended at 10300 refuses a claim at 14999 and allows one at 15000. A running proof refuses at
    // any age, so each granted claim needs its end_pin_proof.
    if (it->second.running || now_ms - it->second.started_ms < kPinProofSpacingMs) return false;
    it->second = PinProof{true, now_ms};
    return true;
  }
  p->insert(device_id, PinProof{true, now_ms});
  return true;
}

void NearbyLanService::end_pin_proof(const std::string& device_id) {
  auto p = pin_proofs_.lock();
  // The start time stays, so the spacing still holds after the proof ends.
  if (auto it = p->map.find(device_id); it != p->map.end()) it->second.running = false;
}

// ---- the friend refeed

asio::awaitable<void> NearbyLanService::refeed_loop(Flag stop, std::weak_ptr<NearbyLanContext> weak,
                                                    std::shared_ptr<Clock> clock) {
  for (;;) {
    // The first pass comes one period after the start, not at once.
    if (!co_await clock->sleep_for(kRefeedPeriod)) co_return;
    if (stop->load()) co_return;
    auto context = weak.lock();
    if (!context) co_return;
    context->refeed_friends();
  }
}

std::shared_ptr<std::atomic<bool>> NearbyLanService::start_friend_refeed() {
  auto refeed = std::make_shared<std::atomic<bool>>(false);
  raise(std::exchange(*friend_refeed_stop_.lock(), refeed));
  // With nothing spawned the flag is returned already raised, so tasks that share it end too.
  if (!spawn(refeed_loop(refeed, context_, clock_))) refeed->store(true);
  return refeed;
}

// ---- dial candidates

void NearbyLanService::record_candidate(const std::string& device_id, const tcp::endpoint& addr, bool own_account) {
  const LanCandidate fresh{addr, clock_->monotonic_ms(), own_account};
  {
    auto g = lan_candidates_.lock();
    auto it = g->map.find(device_id);
    if (it == g->map.end()) {
      g->insert(device_id, LanCandidates{fresh});
    } else {
      auto& list = it->second;
      // A known address is refreshed in place and keeps its position, so the list stays in order
      // of first hearing.
      auto same = std::find_if(list.begin(), list.end(), [&](const LanCandidate& c) { return c.addr == addr; });
      if (same != list.end()) {
        same->seen_ms = fresh.seen_ms;
        // Once set, the mark survives later announces of the same address that lack the beacon.
        same->own_account = same->own_account || own_account;
      } else {
        // With A, B, C, D held, a new E gives B, C, D, E, even if A was heard again a moment ago.
        if (list.size() >= kLanCandidatesPerDevice) list.erase(list.begin());
        list.push_back(fresh);
      }
    }
  }
  // Called after the block above has released the candidates' lock.
  if (pairing_addrs_) pairing_addrs_->record_candidate_addr(device_id, addr);
}

std::vector<tcp::endpoint> NearbyLanService::lan_candidates(const std::string& device_id) {
  auto g = lan_candidates_.lock();
  auto it = g->map.find(device_id);
  if (it == g->map.end()) return {};
  std::vector<tcp::endpoint> out;
  for (const auto& c : it->second) out.push_back(c.addr);
  return out;
}

std::vector<std::pair<std::string, LanCandidate>> NearbyLanService::all_lan_candidates() {
  std::vector<std::pair<std::string, LanCandidate>> out;
  auto g = lan_candidates_.lock();
  // The order list gives the sequence; the map is only looked up by key.
  for (const auto& key : g->order)
    if (auto it = g->map.find(key); it != g->map.end())
      for (const auto& one : it->second) out.emplace_back(key, one);
  return out;
}

void NearbyLanService::drop_lan_candidate(const std::string& device_id, const tcp::endpoint& addr) {
  auto g = lan_candidates_.lock();
  if (auto it = g->map.find(device_id); it != g->map.end()) {
    std::erase_if(it->second, [&](const LanCandidate& c) { return c.addr == addr; });
    // A device whose last address is dropped leaves the table, so it takes up no room under the
    // cap.
    if (it->second.empty()) g->erase(device_id);
  }
}

void NearbyLanService::forget_lan_candidates(const std::string& device_id) { lan_candidates_.lock()->erase(device_id); }

// ---- dark aliases

void NearbyLanService::remember_dark_alias(const std::string& alias, const std::string& device_id) {
  dark_aliases_.lock()->insert(alias, device_id);
}

std::optional<std::string> NearbyLanService::dark_alias(const std::string& alias) {
  auto g = dark_aliases_.lock();
  if (auto it = g->map.find(alias); it != g->map.end()) return it->second;
  return std::nullopt;
}

void NearbyLanService::forget_dark_alias(const std::string& alias) { dark_aliases_.lock()->erase(alias); }

AliasLoss NearbyLanService::lose_lan_id(const std::string& id) {
  // An id that is no alias is taken as the device's own and returned unchanged.
  AliasLoss loss{id, false};
  auto g = dark_aliases_.lock();
  if (auto it = g->map.find(id); it != g->map.end()) {
    // Copied out before the erase, which ends the entry. With a1 and a2 both standing for D,
    // losing a1 answers D and true, then losing a2 answers D and false.
    loss.device_id = it->second;
    g->erase(id);
    loss.still_aliased = std::any_of(g->map.begin(), g->map.end(),
                                     [&](const auto& entry) { return entry.second == loss.device_id; });
  }
  return loss;
}

void NearbyLanService::clear_dark_aliases() {
  auto g = dark_aliases_.lock();
  // Map and order describe the same keys and must be emptied together.
  g->map.clear();
  g->order.clear();
}

// ---- friend LAN sightings

void NearbyLanService::record_friend_sighting(const std::string& account_id, const NearbyDevice& device) {
  friend_sightings_.lock()->insert(device.device_id, FriendLanSighting{account_id, device, false});
}

std::optional<std::string> NearbyLanService::forget_friend_sighting(const std::string& device_id) {
  auto g = friend_sightings_.lock();
  auto it = g->map.find(device_id);
  if (it == g->map.end()) return std::nullopt;
  // The copy is needed after the erase. With d1 and d2 of one account, forgetting d1 answers
  // nothing and forgetting d2 then answers the account; an unknown device also answers nothing.
  std::string account = it->second.account_id;
  g->erase(device_id);
  for (const auto& [id, e] : g->map)
    if (e.account_id == account) return std::nullopt;
  return account;
}

ForgottenSightings NearbyLanService::forget_friend_sightings() {
  ForgottenSightings out;
  // One lock covers both the collecting and the clearing, so a sighting recorded meanwhile cannot
  // be cleared without being reported.
  auto g = friend_sightings_.lock();
  for (const auto& [id, e] : g->map) {
    if (e.row_made) out.rows_made.push_back(id);
    out.accounts.insert(e.account_id);
  }
  g->map.clear();
  g->order.clear();
  return out;
}

std::vector<std::pair<std::string, FriendLanSighting>> NearbyLanService::friend_sightings() {
  std::vector<std::pair<std::string, FriendLanSighting>> out;
  auto g = friend_sightings_.lock();
  for (const auto& key : g->order)
    if (auto it = g->map.find(key); it != g->map.end()) out.emplace_back(key, it->second);
  return out;
}

void NearbyLanService::mark_friend_row_made(const std::string& device_id) {
  auto g = friend_sightings_.lock();
  // A sighting forgotten in the meantime is not brought back.
  if (auto it = g->map.find(device_id); it != g->map.end()) it->second.row_made = true;
}

// ---- unresolved beacons

std::optional<std::uint32_t> NearbyLanService::note_unresolved_beacon(const std::string& token) {
  const std::int64_t now = clock_->unix_now_ms();
  auto g = unresolved_beacons_.lock();
  if (auto it = g->map.find(token); it != g->map.end()) {
    // A wall clock set back would give a negative gap; it counts as no time passed, so the
    // sighting is suppressed.
    const std::int64_t since = std::max<std::int64_t>(0, now - it->second.last_logged_ms);
    if (since < kUnresolvedLogEveryMs) {
      // Stops at the maximum instead of wrapping to 0.
      if (it->second.suppressed < UINT32_MAX) ++it->second.suppressed;
      return std::nullopt;
    }
    // Sightings at 0, 10, 20 and 60 s answer 0, nothing, nothing and 2; the count then restarts.
    const std::uint32_t report = it->second.suppressed;
    it->second = UnresolvedBeacon{now, 0};
    return report;
  }
  g->insert(token, UnresolvedBeacon{now, 0});
  // Zero still means log this one, with none missed; only an empty answer means stay silent.
  return 0;
}

}  // namespace pn::nearby_lan

/*
 * Runs the showing side of a quick share: one armed window, one parked window, and the sessions
 * that grow out of them. A hello gets a copy of the window's engine from take_for_hello, sas_ready
 * marks that its words were shown, and report_outcome either uses the window up or frees it for
 * the next hello. Windows sit behind this object's own locks, while sessions live in the pairing
 * service's quick_records and are keyed by peer id. Listener calls are made after the window and
 * record locks are let go. The service may be gone at any call, so each method that needs it tests
 * for that first.
 */
#include "services/quick_share/quick_share.hpp"

#include <fmt/format.h>

#include "domain/crypto/primitives.hpp"
#include "obs/log/log.hpp"
#include "services/pairing/engine/pairing_engine.hpp"
#include "services/pairing/live/confirm_cancel.hpp"
#include "services/quick_share/code.hpp"

namespace pn::quick_share {

namespace {

using Ended = std::vector<std::pair<std::string, std::string>>;

std::string head16(const std::string& id) { return id.substr(0, 16); }

// One text covers a missing or expired window, a barred source and a hello that does not match, so
// the error does not tell which check refused. The mode comes from the hello and is cut to 24
// characters.
pairing::PairingError no_window(const pairing::NearbyPairHello& hello) {
  return pairing::PairingError::protocol_violation(
      fmt::format("quick share: `{}` hello with no matching armed window", hello.mode.substr(0, 24)));
}

}  // namespace

std::shared_ptr<QuickShare> QuickShare::install(const std::shared_ptr<PairingService>& service) {
  // The new object takes over the service's hook slot, replacing whatever was there.
  auto q = std::make_shared<QuickShare>(service);
  *service->quick_hooks.lock() = q;
  return q;
}

std::shared_ptr<PairingService> QuickShare::service() { return service_.lock(); }

std::shared_ptr<QuickShareListener> QuickShare::listener() {
  auto s = service();
  // The pointer is copied out and the slot's lock ends with the statement, so callbacks run
  // without that lock and keep the listener alive meanwhile.
  return s ? *s->quick_listener.lock() : nullptr;
}

// ---- windows ------------------------------------------------------------------

void QuickShare::arm(QuickWindow window) {
  // Built before the window is moved away below; afterwards its payload and code could no longer
  // be relied on.
  QuickShareCode info{window.payload, window.code, static_cast<std::uint64_t>(window.expiry_ms)};
  // A new window also drops the parked one, so take_parked cannot bring back an older code. A
  // window that was still armed is replaced without a disarm notice.
  parked_.lock()->reset();
  *armed_.lock() = std::move(window);
  if (auto l = listener()) l->on_armed(std::move(info));
}

void QuickShare::cancel_armed() {
  parked_.lock()->reset();
  // Taking the window out in one locked step means that, when a cancel races with an expiry or a
  // completed ceremony, just one of them finds it and sends the notice.
  std::optional<QuickWindow> taken = std::exchange(*armed_.lock(), std::nullopt);
  if (taken) notify_disarmed(QuickShareDisarmReason::Cancelled);
}

std::optional<ArmedView> QuickShare::armed_window(std::int64_t now_ms) {
  auto a = armed_.lock();
  // The expiry instant itself counts as expired: with expiry 1000, a window shows at 999 and not
  // at 1000. It is only hidden here; clearing the slot is left to other methods.
  if (!*a || now_ms >= (*a)->expiry_ms) return std::nullopt;
  return ArmedView{(*a)->payload, (*a)->code, (*a)->expiry_ms};
}

// Works by code, so a late call for an earlier window leaves a newer one alone. A parked window
// goes without a notice, since the listener heard RadioLost when it was parked.
void QuickShare::expire(const std::string& code) {
  {
    auto p = parked_.lock();
    if (*p && (*p)->code == code) p->reset();
  }
  bool taken = false;
  {
    auto a = armed_.lock();
    if (*a && (*a)->code == code) {
      a->reset();
      taken = true;
    }
  }
  if (taken) notify_disarmed(QuickShareDisarmReason::Expired);
}

std::optional<std::string> QuickShare::park_ble_only() {
  std::optional<QuickWindow> taken;
  {
    auto a = armed_.lock();
    // A window that also has its LAN lane can still be reached, so it stays armed.
    if (!*a || (*a)->lan) return std::nullopt;
    taken = std::exchange(*a, std::nullopt);
  }
  // Copied now because the window is moved into the parked slot before the return.
  const std::string code = taken->code;
  log::warn(kTarget, "the advertiser gave up under a BLE-only code — disarming it, nothing can reach it");
  // By this point the armed_ lock is released. The two slots are locked one after the other and
  // never together, which leaves no lock order between them to get wrong.
  notify_disarmed(QuickShareDisarmReason::RadioLost);
  *parked_.lock() = std::move(taken);
  return code;
}

std::optional<QuickWindow> QuickShare::take_parked(std::int64_t now_ms) {
  // The slot is emptied whether or not the window has expired, so a parked window is handed out at
  // most once.
  std::optional<QuickWindow> taken = std::exchange(*parked_.lock(), std::nullopt);
  if (taken && now_ms >= taken->expiry_ms) return std::nullopt;
  return taken;
}

std::optional<std::string> QuickShare::parked_code() {
  auto p = parked_.lock();
  // Expiry is not looked at here, so the code may belong to a window that take_parked would
  // refuse.
  return *p ? std::optional((*p)->code) : std::nullopt;
}

void QuickShare::drop_parked(const std::string& code) {
  auto p = parked_.lock();
  if (*p && (*p)->code == code) p->reset();
}

// ---- pairing hooks -------------------------------------------------------------

std::optional<std::string> QuickShare::answer_code(std::string_view line, std::string_view requester) {
  auto svc = service();
  if (!svc) return std::nullopt;
  auto message = decode_quick_code(line);
  if (!message) return std::nullopt;
  const auto* request = std::get_if<QuickCodeRequest>(&*message);
  // A bad line, an offer in place of a request and a missing window all give the same silent
  // nullopt.
  if (!request) return std::nullopt;
  const std::int64_t now = svc->clock()->unix_now_ms();
  std::optional<std::string> answer;
  bool barred = false;
  {
    auto a = armed_.lock();
    if (!*a || now >= (*a)->expiry_ms) return std::nullopt;
    QuickWindow& w = **a;
    const std::string source = source_host(requester);
    // Comes before the comparison, so a barred or waiting host gets no answer even with the right
    // code, and its attempt is not counted again.
    if (w.source_barred(source) || w.host_waits(source, now)) {
      // Only noted here, so that the log line is written after the lock is released.
      barred = true;
    } else if (!crypto::ct_equal(crypto::as_bytes(request->code), crypto::as_bytes(w.code))) {
      // A wrong code counts against the host taken from the requester, not against the window as a
      // whole, so other hosts can still use it.
      w.count_bad(source);
    } else {
      // take_for_hello passes this on to the engine copy. The window stays armed: handing out the
      // payload does not use it up, a completed ceremony does.
      w.answered = true;
      answer = encode_quick_code(QuickCodeOffer{1, w.payload});
    }
  }
  if (barred) {
    log::debug(kTarget, {{"source", std::string(requester)}},
               "not answering a host that sent repeated wrong codes, or whose words were turned down just now");
  } else if (answer) {
    log::debug(kTarget, "quick-share code matched an armed window — payload sent");
  }
  return answer;
}

// Works in three steps: read the window under its lock, look at the running ceremony without it,
// then lock again and claim the window if nothing has changed. The caller gets its own engine; the
// window keeps the original.
pairing::PairingResult<pairing::SharedEngine> QuickShare::take_for_hello(const pairing::NearbyPairHello& hello,
                                                                         std::string_view source) {
  auto svc = service();
  if (!svc) return pairing::pairing_fail(no_window(hello));
  const std::int64_t now = svc->clock()->unix_now_ms();
  const std::string from = source_host(source);
  // The window's engine and the ceremony it runs are looked at with the
  // window's lock let go: a completing ceremony takes that lock under its
  // engine's.
  pairing::SharedEngine keys;
  std::shared_ptr<Mutex<pairing::PairingEngine>> running;
  std::string running_id;
  std::int64_t running_since = 0;
  bool answered = false;
  {
    auto a = armed_.lock();
    if (!*a || (*a)->source_barred(from)) return pairing::pairing_fail(no_window(hello));
    if ((*a)->host_waits(from, now))
      return pairing::pairing_fail(pairing::PairingError::protocol_violation(
          "quick share: this host's words were turned down on this window just now — it waits before it may try again"));
    if (!matches_hello(**a, hello, now)) {
      // A hello that fails just because the window has run out is not held against its host.
      if (now < (*a)->expiry_ms) (*a)->count_bad(from);
      return pairing::pairing_fail(no_window(hello));
    }
    keys = (*a)->engine;
    // Comes back null when no ceremony holds the window or its engine is already gone, so a
    // vanished ceremony does not block the next hello.
    running = (*a)->ceremony_engine.lock();
    running_id = (*a)->ceremony_id;
    running_since = (*a)->ceremony_since_ms;
    answered = (*a)->answered;
  }
  bool stalled = false;
  if (running) {
    auto e = running->lock();
    const auto state = e->state();
    // Words shown, or the session claimed: the window is taken until the
    // user answers or the ceremony ends.
    if (state == pairing::EngineState::SasShown || state == pairing::EngineState::Verified)
      return pairing::pairing_fail(pairing::PairingError::protocol_violation(
          "quick share: another device's words are waiting on this window — answer or dismiss them first"));
    // An aborted engine gives the window up at once. Any other state before the words keeps it
    // until kWindowStallMs has passed since that ceremony began; from then on a new hello may take
    // over.
    stalled = state != pairing::EngineState::Aborted;
    if (stalled && now - running_since < kWindowStallMs)
      return pairing::pairing_fail(pairing::PairingError::protocol_violation(
          "quick share: another device is pairing through this window right now"));
  }
  // The window's engine is copied under its lock and never run itself, so a failed ceremony leaves
  // it unchanged for the next hello.
  pairing::PairingEngine copy = *keys->lock();
  // A window reached through its typed code always compares the words.
  copy.arm_quick_window(answered);
  auto engine = pairing::share_engine(std::move(copy));
  {
    auto a = armed_.lock();
    // The window may have changed while unlocked. A different engine means another window was
    // armed; a different id means another hello got in first. If two hellos both read an empty id,
    // the first stores its own and the second is refused here.
    if (!*a || (*a)->engine != keys || (*a)->ceremony_id != running_id)
      return pairing::pairing_fail(no_window(hello));
    (*a)->ceremony_id = hello.pairing_id;
    (*a)->ceremony_engine = engine;
    (*a)->ceremony_source = from;
    (*a)->ceremony_since_ms = now;
    (*a)->ceremony_at_words = false;
  }
  if (stalled) {
    log::info(kTarget, {{"source", from}}, "a quick-share hello gave up its window to a newer one: it went silent before the words");
    // Cancelled only after the new id is stored. The old ceremony's report then no longer matches
    // the window in report_outcome, so it can neither clear the new claim nor count against a
    // host.
    if (auto c = svc->ceremony_for(running_id)) pairing::cancel_ceremony(*c, running_id);
  }
  return engine;
}

pairing::PairingResult<std::string> QuickShare::claim_session(const std::string& pairing_id,
                                                              const std::optional<boost::asio::ip::tcp::endpoint>& peer_addr,
                                                              const PairingRecord& record) {
  (void)pairing_id;
  auto svc = service();
  if (!svc) return pairing::pairing_fail(pairing::PairingError::internal("quick share: the pairing service is gone"));
  const std::string peer = pairing::device_id_of(record.peer_device_pub);
  bool held_by_pairing = false;
  // A peer ephemeral key may back one session only, so ordinary pairings are searched as well as
  // the quick records below.
  for (const auto& r : svc->completed_records())
    if (r.peer_eph_pub == record.peer_eph_pub) held_by_pairing = true;
  const std::int64_t now = svc->clock()->unix_now_ms();
  Ended idle;
  bool replaced = false, repeat = false;
  std::optional<pairing::PairingError> refused;
  {
    auto q = svc->quick_records.lock();
    // Idle sessions are taken out first, so a lapsed one neither fills a place under the cap nor
    // keeps its ephemeral key claimed.
    idle = svc->take_idle_quick_records(*q, now);
    auto it = q->map.find(peer);
    // The same peer with the same ephemeral key is a repeated claim: it succeeds and returns the
    // peer id, but leaves the stored record as it was.
    if (it != q->map.end() && it->second.pairing.peer_eph_pub == record.peer_eph_pub) {
      repeat = true;
    } else {
      bool held = held_by_pairing;
      // The peer's own record cannot match here, as the branch above has already dealt with that
      // case; a hit means another peer holds the key.
      for (const auto& [id, r] : q->map)
        if (r.pairing.peer_eph_pub == record.peer_eph_pub) held = true;
      if (held) {
        // Replacing a peer's own record does not raise the count, so a known peer gets in even
        // when the cap is reached, while a new one is refused.
        refused = pairing::PairingError::verification("quick share: this peer ephemeral is already claimed by another session");
      } else if (q->map.size() >= kQuickRecordCap && it == q->map.end()) {
        refused = pairing::PairingError::verification(fmt::format(
            "quick share: {} sessions are already live — wait for one to lapse before scanning another code",
            kQuickRecordCap));
      } else {
        // Read before the erase, which invalidates the iterator.
        replaced = it != q->map.end();
        q->erase(peer);
        q->insert(peer, QuickShareRecord{record, peer_addr, now, now});
        // The peer has a live session again, so it must not stay listed among the ended ones.
        svc->ended_quick_peers.lock()->erase(peer);
      }
    }
  }
  // Runs even when the claim is refused, because the idle sessions have already left the map and
  // still need to be ended.
  svc->finish_quick_share(idle, QuickShareEndReason::Idle);
  if (refused) return pairing::pairing_fail(*refused);
  if (repeat) return peer;
  *svc->live_quick_share.lock() = peer;
  if (replaced)
    log::info(kTarget, {{"peer", head16(peer)}}, "a new quick share session supersedes the one held for this peer — ending it");
  else
    log::info(kTarget, {{"peer", head16(peer)}}, "record-free quick share session established");
  return peer;
}

void QuickShare::sas_ready(const std::string& pairing_id, std::vector<std::string> words) {
  {
    auto a = armed_.lock();
    // report_outcome reads this flag to decide whether the host must wait. A ceremony that lost
    // its window no longer matches the id, yet the listener still gets its words.
    if (*a && (*a)->ceremony_id == pairing_id) (*a)->ceremony_at_words = true;
  }
  if (auto l = listener()) l->on_sas_ready(pairing_id, std::move(words));
}

// Tells three results apart: a peer id means established, an error means the pump itself failed,
// and an empty value means the ceremony ended without a peer. `error` is set on both failing
// paths, which report_outcome relies on.
OutcomeReport outcome_report(std::optional<pairing::PairingAbortReason> reason, const pairing::PumpOutcome& outcome) {
  using R = pairing::PairingAbortReason;
  OutcomeReport out;
  if (outcome && *outcome) {
    out.established = true;
    out.peer = **outcome;
    return out;
  }
  if (!outcome) {
    const R r = reason.value_or(R::LinkLost);
    // The cast carries the number over, so the two enums must keep matching values; a reason added
    // to one needs the same place in the other.
    out.reason = static_cast<QuickShareFailReason>(r);
    out.error = outcome.error();
    return out;
  }
  const R r = reason.value_or(R::Unknown);
  out.reason = static_cast<QuickShareFailReason>(r);
  // Stands for the reasons the switch does not name, including Unknown, which is used when none
  // was given.
  pairing::PairingError e = pairing::PairingError::cancelled();
  switch (r) {
    case R::SasMismatch: e = pairing::PairingError::verification("quick share: the other device reported the words did not match"); break;
    case R::Lockout: e = pairing::PairingError::verification("quick share: too many mismatched compares — ask for a fresh code"); break;
    case R::HandshakeFailed: e = pairing::PairingError::verification("quick share: the handshake failed its own checks"); break;
    case R::LinkLost: e = pairing::PairingError::transport("quick share: the link ended before the handshake completed"); break;
    default: break;
  }
  out.error = e.to_pn_error();
  return out;
}

void QuickShare::report_outcome(const std::string& window_id, std::optional<pairing::PairingAbortReason> reason,
                                const pairing::PumpOutcome& outcome) {
  auto report = outcome_report(reason, outcome);
  // The showing side's ceremony ends: a completed one uses the window up;
  // any other leaves it to the next hello, its host counted, and one whose
  // words were shown and not confirmed makes its host wait: the window is
  // the next code holder's.
  bool consumed = false;
  {
    auto a = armed_.lock();
    // Only the ceremony that currently holds the window may change it; one that was superseded
    // skips this block but is still reported below.
    if (*a && (*a)->ceremony_id == window_id) {
      if (report.established) {
        a->reset();
        consumed = true;
      } else {
        (*a)->count_bad((*a)->ceremony_source);
        // Failing before the words costs the host a count; failing after them also makes it wait.
        if ((*a)->ceremony_at_words) {
          auto svc = service();
          (*a)->hold_off((*a)->ceremony_source, svc ? svc->clock()->unix_now_ms() : 0);
        }
        (*a)->ceremony_id.clear();
        (*a)->ceremony_engine.reset();
      }
    }
  }
  // The listener hears that the window is used up before it hears of the session it produced.
  if (consumed) notify_disarmed(QuickShareDisarmReason::Consumed);
  if (report.established) {
    if (auto l = listener()) l->on_established(report.peer);
    return;
  }
  notify_failed(window_id, report.reason, *report.error);
}

// ---- listener ------------------------------------------------------------------

void QuickShare::notify_disarmed(QuickShareDisarmReason reason) {
  if (auto l = listener()) l->on_disarmed(reason);
}

void QuickShare::notify_lane_down(bool ble) {
  if (auto l = listener()) l->on_lane_down(ble);
}

void QuickShare::notify_failed(const std::string& window_id, QuickShareFailReason reason, const PnError& error) {
  if (auto l = listener()) l->on_failed(window_id, reason, error);
}

// ---- sessions ------------------------------------------------------------------

std::vector<std::string> QuickShare::session_peers() {
  auto svc = service();
  if (!svc) return {};
  const std::int64_t now = svc->clock()->unix_now_ms();
  Ended idle;
  std::vector<std::string> ids;
  {
    auto q = svc->quick_records.lock();
    // Even a plain listing ends idle sessions: they are removed here and reported once the lock is
    // free.
    idle = svc->take_idle_quick_records(*q, now);
    for (const auto& key : q->order) ids.push_back(key);
  }
  svc->finish_quick_share(idle, QuickShareEndReason::Idle);
  return ids;
}

bool QuickShare::end_record(const std::string& peer_id, QuickShareEndReason reason) {
  auto svc = service();
  if (!svc) return false;
  std::optional<std::string> name;
  {
    auto q = svc->quick_records.lock();
    auto it = q->map.find(peer_id);
    // An unknown peer returns false with no notice, so a second call for the same session does not
    // report its end twice.
    if (it == q->map.end()) return false;
    // Copied before the erase, because the end notice needs the name.
    name = it->second.pairing.peer_name;
    q->erase(peer_id);
  }
  {
    auto live = svc->live_quick_share.lock();
    // Cleared only when it names this peer; another session may be the live one by now.
    if (*live == peer_id) live->reset();
  }
  Ended one{{peer_id, *name}};
  svc->remember_ended_quick_peers(one);
  svc->finish_quick_share(one, reason);
  return true;
}

std::optional<QuickShareRecord> QuickShare::record_for_peer(const std::string& peer_id) {
  auto svc = service();
  if (!svc) return std::nullopt;
  const std::int64_t now = svc->clock()->unix_now_ms();
  Ended idle;
  std::optional<QuickShareRecord> found;
  {
    auto q = svc->quick_records.lock();
    // The sweep comes before the lookup, so a session that has already lapsed is not revived by
    // being asked for.
    idle = svc->take_idle_quick_records(*q, now);
    if (auto it = q->map.find(peer_id); it != q->map.end()) {
      // Looking a record up counts as activity and puts off its idle end. The caller gets a copy,
      // so later changes to the stored record do not reach it.
      it->second.last_activity_ms = now;
      found = it->second;
    }
  }
  svc->finish_quick_share(idle, QuickShareEndReason::Idle);
  return found;
}

void QuickShare::lookup_record_now(const std::string& peer_id) {
  auto svc = service();
  if (!svc) return;
  const std::int64_t now = svc->clock()->unix_now_ms();
  auto q = svc->quick_records.lock();
  // Only refreshes the activity time: there is no idle sweep, and an unknown peer is ignored.
  if (auto it = q->map.find(peer_id); it != q->map.end()) it->second.last_activity_ms = now;
}

void QuickShare::on_transfer_completed(const std::string& peer_id, std::uint32_t file_count) {
  auto svc = service();
  if (!svc) return;
  const std::int64_t now = svc->clock()->unix_now_ms();
  {
    auto q = svc->quick_records.lock();
    auto it = q->map.find(peer_id);
    // With no session for the peer, neither the log line nor the listener call below happens.
    if (it == q->map.end()) return;
    it->second.last_activity_ms = now;
  }
  log::info(kTarget, {{"peer", head16(peer_id)}}, "quick share transfer completed ({} file(s)) — session stays open",
            file_count);
  if (auto l = listener()) l->on_done(peer_id, file_count);
}

void QuickShare::stop_beacon() {
  // The flag is taken out of its slot before it is set, so a second call finds null and does
  // nothing. This only signals; it does not wait for the beacon to stop.
  if (auto stop = std::exchange(*beacon.lock(), nullptr)) stop->store(true);
}

std::size_t QuickShare::end_all() {
  auto svc = service();
  if (!svc) return 0;
  Ended ended;
  {
    auto q = svc->quick_records.lock();
    // at() throws for an id missing from the map, so `order` and `map` must hold the same ids;
    // that is also why both are cleared under this one lock.
    for (const auto& key : q->order) ended.emplace_back(key, q->map.at(key).pairing.peer_name);
    q->map.clear();
    q->order.clear();
  }
  if (auto live = std::exchange(*svc->live_quick_share.lock(), std::nullopt)) {
    bool listed = false;
    for (const auto& [peer, name] : ended) listed = listed || peer == *live;
    // A live session without a record is ended too, with an empty name. With records A and B, a
    // live C gives three ended sessions, while a live A still gives two.
    if (!listed) ended.emplace_back(*live, "");
  }
  svc->remember_ended_quick_peers(ended);
  svc->finish_quick_share(ended, QuickShareEndReason::LocalEnd);
  if (!ended.empty()) log::info(kTarget, "ended {} quick share session(s)", ended.size());
  return ended.size();
}

}  // namespace pn::quick_share

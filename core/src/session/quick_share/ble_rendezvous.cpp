/*
 * Brings two devices together for a quick share over Bluetooth LE. The showing side puts a code's
 * token on the air and a watcher keeps it there; the seeking side arms a target whose job dials
 * the device once its token is sighted, then runs the pairing, or first asks for the offer behind
 * a typed code. Between dial and link, a scan waits in dialing_scans_ under its pairing id and a
 * typed code in the single slot pending_code_, each behind its own lock; whoever takes an entry
 * out settles it. A refused dial may ride a link already held to the peer, after its listener lets
 * go. Spawned coroutines hold the rendezvous weakly and lock it again after waiting.
 */
#include "session/quick_share/ble_rendezvous.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>

#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "services/pairing/pairing_service.hpp"
#include "services/quick_share/code.hpp"
#include "services/quick_share/quick_share.hpp"
#include "session/pairing/ble_pairing_wire.hpp"
#include "session/quick_share/lan.hpp"
#include "wires/ble/post_pairing.hpp"
#include "wires/ble/router.hpp"
#include "wires/ble/service.hpp"

namespace pn::quick_share {

namespace {

namespace asio = boost::asio;
// Shortens ids for the log; a string shorter than n comes back whole.
std::string cut(std::string_view s, std::size_t n) { return std::string(s.substr(0, n)); }

// Polled every 100 ms for 10 s, a held link is tested about a hundred times before the take-over
// is reported as late.
constexpr std::int64_t kTakeOverMs = 10'000;
constexpr std::int64_t kTakeOverPollMs = 100;
const char* const kTakeOverLate =
    "quick-share rendezvous could not take over the held BLE link within 10s — an inbound session is still reading it";
const char* const kSilent =
    "no device answered that quick-share code — check the digits and that the other device is still showing them";
const char* const kNoRendezvous =
    "quick-share QR advertises no reachable address and this device has no BLE rendezvous — turn Bluetooth on, or "
    "ask for a code from a device on Wi-Fi";

// The next quick-code line on the link within the limit; the link's other
// lines (its greeting) are passed over.
asio::awaitable<Result<std::string>> next_code_line(std::shared_ptr<Clock> clock,
                                                    std::shared_ptr<wires::ble::BleRawConn> raw) {
  using namespace asio::experimental::awaitable_operators;
  // The end is fixed once on the monotonic clock, so lines passed over don't extend the wait: a
  // greeting that arrives after one second leaves one second less for the answer.
  const std::int64_t end = clock->monotonic_ms() + quick_code::kAskLimitMs;
  for (;;) {
    const std::int64_t left = end - clock->monotonic_ms();
    if (left <= 0) co_return fail(PnError::transport(kSilent));
    auto read = raw->poll_recv_line();
    auto limit = clock->sleep_for(std::chrono::milliseconds(left));
    // The first of the two to finish cancels the other; index 0 is the line, index 1 the time
    // limit.
    auto raced = co_await (std::move(read) || std::move(limit));
    if (raced.index() == 1) co_return fail(PnError::transport(kSilent));
    auto& line = std::get<0>(raced);
    // A link that closes while waiting is reported in the same words as one that stays silent.
    if (!line) co_return fail(PnError::transport(kSilent));
    if (wires::ble::classify_reused_line(*line) == wires::ble::LineFamily::QuickCode) co_return std::move(*line);
  }
}

}  // namespace

// The steps the jobs and tasks share; each holds the rendezvous weakly.
struct BleRendezvous::Impl {
  // A link whose handshake failed or was abandoned: an authenticated one
  // stays for what its authentication allows, any other is torn down.
  static void release_link(BleRendezvous& r, const std::string& conn) {
    auto ble = r.context_->ble();
    if (!ble) return;
    // An authenticated link goes back to its listener when its peer is known; when it isn't, the
    // link is left up without one. Only a link that isn't authenticated, or has no raw connection
    // any more, reaches give_up_link.
    if (ble->is_authenticated(conn) && ble->raw_conn(conn)) {
      if (auto peer = r.addresses_->ble_conn_peer(conn)) ble->arm_listener(conn, *peer, false);
      return;
    }
    ble->give_up_link(conn);
  }

  // A quick share established on a link this device dialled: the link is
  // the peer's for the session, and a re-dial reaches the address dialled.
  static void complete_on_ble(BleRendezvous& r, const std::string& conn, const std::string& address,
                              const std::string& peer) {
    // The pairing service learns both directions, link to peer and peer to link, before the radio
    // is looked up, so they are recorded even if the radio has gone meanwhile. The listener is
    // armed last, when the peer's address is already known.
    auto pairing = r.context_->pairing();
    pairing->remember_conn_peer(conn, peer);
    pairing->remember_ble_handle(peer, conn);
    auto ble = r.context_->ble();
    if (!ble) return;
    ble->remember_peer(peer, address);
    log::debug(log_targets::wire_ble, {{"peer", cut(peer, 16)}, {"addr", address}},
               "quick share completed — recorded the dialed BLE address for the life of this session, so a re-dial "
               "after a link loss reaches the peer instead of failing closed");
    ble->arm_listener(conn, peer, true);
  }

  // Runs the sending side of the pairing on an open link and settles the link by the outcome:
  // success records the peer and arms its listener, anything else releases the link.
  static asio::awaitable<void> run_sender_on_link(std::weak_ptr<BleRendezvous> weak, pairing::SendingSession session,
                                                  std::string conn, std::string address,
                                                  std::shared_ptr<wires::ble::BleRawConn> raw) {
    // Only the pairing service is kept for the handshake. The block drops the strong reference
    // first, so a long handshake doesn't keep the rendezvous alive.
    std::shared_ptr<PairingService> service;
    {
      auto r = weak.lock();
      if (!r) co_return;
      service = r->context_->pairing();
    }
    auto run = pairing::run_on_wire(service, std::move(session), nearby_pairing::ble_pairing_wire(raw, std::nullopt),
                                    std::nullopt);
    auto outcome = co_await std::move(run);
    auto r = weak.lock();
    if (!r) co_return;
    // Two layers are tested: the run may fail, or end without an error and yet without a peer id.
    // Only an id counts as established.
    if (outcome && *outcome) {
      complete_on_ble(*r, conn, address, **outcome);
      co_return;
    }
    log::debug(log_targets::wire_ble,
               {{"conn", cut(conn, 16)}, {"error", outcome ? std::string("no record") : outcome.error().display()}},
               "a quick share over BLE ended without being established");
    release_link(*r, conn);
  }

  // The conn of a link this device already holds to the sighted device.
  static std::string held_conn(BleRendezvous& r, wires::ble::BleControlService& ble, const std::string& address,
                               std::optional<std::string> peer) {
    // A held link may be filed under the sighted address or under another handle of the same peer,
    // so both are tried. Without a given peer, the address itself is used to find one. An empty
    // string means no link is held, and callers test for it.
    if (ble.has_conn(address)) return address;
    if (!peer) peer = r.addresses_->ble_conn_peer(address);
    if (peer)
      if (auto handle = r.addresses_->ble_handle(*peer); handle && ble.has_conn(*handle)) return *handle;
    return {};
  }

  // The pending code, when it waits for this address.
  static std::optional<PendingQuickCode> take_pending(BleRendezvous& r, const std::string& address) {
    // Matching and emptying happen under one lock, so a link coming up, a failed dial and a late
    // take-over can't all settle the same code: the first gets it, the others find nothing.
    auto pending = r.pending_code_.lock();
    if (!*pending || (*pending)->address != address) return std::nullopt;
    return std::exchange(*pending, std::nullopt);
  }

  // Removes the job as it hands it out, so one registration is settled once, by link-up or by
  // failure. The lock is released on return, before the caller runs the job.
  static std::shared_ptr<ScanJob> take_scan(BleRendezvous& r, const std::string& pairing_id) {
    auto jobs = r.dialing_scans_.lock();
    auto it = jobs->find(pairing_id);
    if (it == jobs->end()) return nullptr;
    auto job = std::move(it->second);
    jobs->erase(it);
    return job;
  }

  static asio::awaitable<void> take_over_held_link(std::weak_ptr<BleRendezvous> weak, std::shared_ptr<Clock> clock,
                                                   std::shared_ptr<wires::ble::PostPairingEntry::End> end,
                                                   std::string conn, std::string address,
                                                   std::shared_ptr<ScanJob> scan);

  // Every 2 s while the rendezvous lives: a scanned link's target goes at its
  // deadline (one taken out for a dial may be put back after a refusal). Only
  // the target of its own arming: a later one may carry the same token.
  static asio::awaitable<void> expire_target(std::weak_ptr<BleRendezvous> weak, std::shared_ptr<Clock> clock,
                                             std::uint64_t arming, std::int64_t deadline) {
    for (;;) {
      if (!co_await clock->sleep_for(std::chrono::milliseconds(kWatchTickMs))) co_return;
      auto r = weak.lock();
      if (!r) co_return;
      auto ble = r->context_->ble();
      if (!ble) co_return;
      // The wall clock is compared at each tick instead of sleeping straight to the deadline, so a
      // clock change is noticed at the next tick. The price is some delay: with ticks of 2 s, a
      // deadline 5 s away is acted on at about 6 s.
      if (clock->unix_now_ms() < deadline) continue;
      // Finding nothing under this arming at the deadline ends the watch without a report, as the
      // target has already been taken out.
      auto target = ble->take_armed(arming);
      if (!target) co_return;
      // The page was handed the session when the link was scanned: it learns the end.
      const PnError error(ErrorKind::Transport, "the quick-share code expired before its device was seen");
      log::warn(log_targets::wire_ble, {{"reason", "link-lost"}, {"err", error.display()}},
                "a Quick Share rendezvous dial died before its handshake started");
      r->share_->notify_failed(target->pairing_id, QuickShareFailReason::LinkLost, error);
      co_return;
    }
  }

  // The advert watch of one window.
  static asio::awaitable<void> watch_advert(std::weak_ptr<BleRendezvous> weak, std::shared_ptr<QuickShare> quick,
                                            std::shared_ptr<Clock> clock, std::string code,
                                            wires::ble::RendezvousToken token, std::int64_t deadline) {
    // Each tick first settles whether the code still has a window, armed or parked, and stops when
    // it has neither; only every kWatchReassertTicks-th tick goes on to look after the radio. The
    // quick share is held strongly, so the code still expires if the rendezvous is gone.
    for (unsigned tick = 1;; ++tick) {
      if (!co_await clock->sleep_for(std::chrono::milliseconds(kWatchTickMs))) co_return;
      const std::int64_t now = clock->unix_now_ms();
      if (now >= deadline) {
        // The code may be parked or armed when its time runs out, so both are cleared; the tests
        // below then find neither and end the watch.
        quick->drop_parked(code);
        quick->expire(code);
      }
      auto armed = quick->armed_window(now);
      const bool mine = armed && armed->code == code;
      const bool parked = quick->parked_code() == code;
      if (!mine && !parked) {
        auto r = weak.lock();
        // The advert and beacon are stopped only when no window at all is armed. If a newer code
        // has replaced this one, they serve that code now, and stopping them would take it off the
        // air.
        if (r && !quick->armed_window(now)) {
          if (auto ble = r->context_->ble()) ble->stop_advert();
          quick->stop_beacon();
        }
        co_return;
      }
      if (tick % kWatchReassertTicks != 0) continue;
      auto r = weak.lock();
      if (!r) co_return;
      auto ble = r->context_->ble();
      if (!ble) continue;
      if (parked) {
        // The radio is asked again: its answer says whether the advertiser is back.
        ble->retry_advert(token);
        continue;
      }
      if (!ble->plane_started()) {
        log::warn(log_targets::wire_ble, {{"single_role", "false"}, {"linked", "false"}},
                  "the radio policy has advertising DOWN under a live quick-share code — the token is off the air "
                  "until the link holding the single GATT role ends");
        continue;
      }
      // Started again only when no token is being advertised, so an advert that is up is not
      // disturbed. A refusal is only logged, and the next such tick tries again.
      if (!ble->advertised_token())
        if (auto again = ble->start_advert(token); !again)
          log::warn(log_targets::wire_ble, {{"error", again.error().display()}},
                    "the quick-share rendezvous token could not be put back on the air");
    }
  }

  // Sends the typed code over the link, checks the offer that comes back, tells the waiting caller
  // the outcome and then starts the pairing. Every failure after the question releases the link,
  // unless the rendezvous has gone by then.
  static asio::awaitable<void> ask_over_ble(std::weak_ptr<BleRendezvous> weak, std::shared_ptr<Clock> clock,
                                            std::shared_ptr<QuickCodeReply> reply, std::string code, std::string conn,
                                            std::string address, std::shared_ptr<wires::ble::BleRawConn> raw) {
    if (weak.expired()) co_return;
    // A placeholder that both branches below overwrite; a failed write skips the wait for an
    // answer that can't come.
    Result<std::string> line = std::unexpected(PnError::internal("unset"));
    if (auto sent = raw->write_line(encode_quick_code(QuickCodeRequest{1, code})); !sent) {
      line = std::unexpected(sent.error());
    } else {
      auto next = next_code_line(clock, raw);
      line = co_await std::move(next);
    }
    auto r = weak.lock();
    if (!r) co_return;
    Result<PreparedSender> prepared = std::unexpected(PnError::internal("unset"));
    if (!line) {
      prepared = std::unexpected(line.error());
    } else if (auto qr = verify_offer(*line, code); !qr) {
      prepared = std::unexpected(qr.error());
    } else {
      // Reached only with an offer that verify_offer accepted for this very code, so no session is
      // prepared from a line that doesn't match it.
      prepared = r->context_->prepare_sender(*qr, true);
    }
    if (!prepared) {
      (void)reply->send(std::unexpected(prepared.error()));
      release_link(*r, conn);
      co_return;
    }
    // The caller gets the peer before the handshake begins. A send that fails means nobody takes
    // the answer, so the link is released and the prepared session is not run.
    if (!reply->send(prepared->peer)) {
      release_link(*r, conn);
      co_return;
    }
    r->context_->spawn(run_sender_on_link(weak, std::move(prepared->session), conn, address, std::move(raw)));
  }
};

// What a scanned link's target does once its token is sighted.
class BleRendezvous::ScanJob final : public wires::ble::RendezvousJob,
                                     public std::enable_shared_from_this<BleRendezvous::ScanJob> {
 public:
  ScanJob(std::weak_ptr<BleRendezvous> r, pairing::SendingSession session, std::string peer)
      : r_(std::move(r)), session_(std::move(session)), peer_(std::move(peer)) {}

  // Registers the pairing with the radio, then the dial and the job here, and only then dials: the
  // outcome comes back by pairing id, and scan_link_up or scan_dial_failed must find the job
  // already in place.
  void sighted(const std::string& address, wires::ble::RendezvousTarget target) override {
    auto r = r_.lock();
    if (!r) return;
    auto ble = r->context_->ble();
    if (!ble) return;
    r->context_->supersede();
    (void)ble->make_room_for_dial(peer_, "the user just scanned", r->share_->session_peers());
    if (auto registered = ble->register_pending_pairing(
            address, wires::ble::PendingBlePairing{session_.pairing_id, true, target.deadline_unix_ms});
        !registered) {
      log::warn(log_targets::wire_ble,
                {{"pairing", cut(session_.pairing_id, 8)}, {"error", registered.error().display()}},
                "quick-share rendezvous dial refused");
      return;
    }
    *dialing_.lock() = std::pair(address, std::move(target));
    (*r->dialing_scans_.lock())[session_.pairing_id] = shared_from_this();
    // A dial refused on the spot calls no one back, so both registrations are undone here before
    // refused looks for another way to the peer.
    if (auto dialled = ble->dial(address, false); !dialled) {
      (void)ble->take_pending_pairing(address);
      (void)Impl::take_scan(*r, session_.pairing_id);
      refused(*r, dialled.error());
      return;
    }
    ble->arm_dial_watchdog(address);
  }

  void link_up(const std::string& conn) {
    auto r = r_.lock();
    if (!r) return;
    auto ble = r->context_->ble();
    if (!ble) return;
    // Taking the dial out ends it for this job. The address dialled is kept apart from the link's
    // own name, because it is what a later re-dial uses; with no dial recorded, the link's name
    // stands in for it.
    auto dialing = std::exchange(*dialing_.lock(), std::nullopt);
    const std::string address = dialing ? dialing->first : conn;
    auto raw = ble->raw_conn(conn);
    if (!raw) {
      // No pairing run is started without a raw link, so the engine is failed directly; otherwise
      // whoever follows the session would not learn that it ended.
      pairing::fail_engine(*session_.engine, pairing::PairingError::transport("the BLE link went before the pairing"));
      return;
    }
    // The session is copied, not moved, so the job's own members stay intact.
    r->context_->spawn(Impl::run_sender_on_link(r_, session_, conn, address, std::move(raw)));
  }

  void dial_failed(const PnError& error) {
    if (auto r = r_.lock()) refused(*r, error);
  }

 private:
  // Shared by a dial refused at once and one that fails later. Taking the dial out first makes a
  // second call do nothing. If no held link can be ridden, the target goes back to the radio
  // service together with the address that refused.
  void refused(BleRendezvous& r, const PnError& error) {
    auto dialing = std::exchange(*dialing_.lock(), std::nullopt);
    auto ble = r.context_->ble();
    if (!dialing || !ble) return;
    // A link already held to the peer carries the rendezvous instead.
    if (const std::string conn = Impl::held_conn(r, *ble, dialing->first, peer_); !conn.empty())
      if (auto end = ble->ride_held_link(conn)) {
        // The address is copied before the dial is moved back into place. It is put back because
        // link_up, called once the held link is free, reads it from there.
        const std::string address = dialing->first;
        *dialing_.lock() = std::move(dialing);
        r.context_->spawn(
            Impl::take_over_held_link(r_, r.clock_, std::move(end), conn, address, shared_from_this()));
        return;
      }
    log::warn(log_targets::wire_ble, {{"pairing", cut(session_.pairing_id, 8)}, {"error", error.display()}},
              "quick-share rendezvous dial refused");
    ble->record_refused_dial(dialing->first, std::move(dialing->second));
  }

  std::weak_ptr<BleRendezvous> r_;
  pairing::SendingSession session_;
  std::string peer_;
  Mutex<std::optional<std::pair<std::string, wires::ble::RendezvousTarget>>> dialing_{"quick scan dial lock"};
};

// What a typed code's target does once its token is sighted.
class BleRendezvous::CodeJob final : public wires::ble::RendezvousJob {
 public:
  CodeJob(std::weak_ptr<BleRendezvous> r, std::string code, std::shared_ptr<QuickCodeReply> reply)
      : r_(std::move(r)), code_(std::move(code)), reply_(std::move(reply)) {}
  // The code goes into the pending slot before the dial, so a link that comes up at once finds it
  // through claim_pending_code. The slot holds a single code: this one replaces whichever was
  // there.
  void sighted(const std::string& address, wires::ble::RendezvousTarget) override {
    auto r = r_.lock();
    if (!r) return;
    auto ble = r->context_->ble();
    if (!ble) return;
    r->context_->supersede();
    (void)ble->make_room_for_dial(address, "the user just scanned", r->share_->session_peers());
    *r->pending_code_.lock() = PendingQuickCode{address, reply_, code_};
    if (auto dialled = ble->dial(address, false); !dialled) {
      // The slot stays filled while the held link is waited for, as take_over_held_link claims the
      // code from it by address. Only when no link can be ridden is the code taken out and its
      // caller told of the refusal.
      if (const std::string conn = Impl::held_conn(*r, *ble, address, std::nullopt); !conn.empty())
        if (auto end = ble->ride_held_link(conn)) {
          r->context_->spawn(Impl::take_over_held_link(r_, r->clock_, std::move(end), conn, address, nullptr));
          return;
        }
      log::warn(log_targets::wire_ble, {{"error", dialled.error().display()}}, "quick-share code dial refused");
      std::optional<PendingQuickCode> taken = std::exchange(*r->pending_code_.lock(), std::nullopt);
      if (taken) (void)taken->reply->send(std::unexpected(dialled.error()));
      return;
    }
    // Armed only for a dial the radio accepted; a refused one has been settled above.
    ble->arm_dial_watchdog(address);
  }

 private:
  std::weak_ptr<BleRendezvous> r_;
  std::string code_;
  std::shared_ptr<QuickCodeReply> reply_;
};

// Serves a held link once its listener let go of it: the typed code waiting
// for it, else the scanned link's pairing, else the link goes back to its
// listener.
asio::awaitable<void> BleRendezvous::Impl::take_over_held_link(std::weak_ptr<BleRendezvous> weak,
                                                               std::shared_ptr<Clock> clock,
                                                               std::shared_ptr<wires::ble::PostPairingEntry::End> end,
                                                               std::string conn, std::string address,
                                                               std::shared_ptr<ScanJob> scan) {
  const std::int64_t limit = clock->monotonic_ms() + kTakeOverMs;
  // A zero wait only tests whether the listener has ended. The pauses between tests are awaited,
  // so the thread is free for other work meanwhile.
  bool let_go = end->wait_for(std::chrono::milliseconds(0));
  while (!let_go && clock->monotonic_ms() < limit) {
    if (!co_await clock->sleep_for(std::chrono::milliseconds(kTakeOverPollMs))) co_return;
    let_go = end->wait_for(std::chrono::milliseconds(0));
  }
  // Arms the listener again for the peer known on the link; with no known peer the link stays
  // without one.
  auto give_back = [&](BleRendezvous& r) {
    if (auto ble = r.context_->ble())
      if (auto peer = r.addresses_->ble_conn_peer(conn)) ble->arm_listener(conn, *peer, false);
  };
  if (let_go) {
    auto r = weak.lock();
    if (!r) co_return;
    // A true here means the code has used the link, even if only to report that it had closed, so
    // neither the scan nor the listener may have it as well.
    if (r->claim_pending_code(address, conn)) co_return;
    if (scan) {
      scan->link_up(conn);
      co_return;
    }
    give_back(*r);
    co_return;
  }
  {
    auto r = weak.lock();
    if (!r) co_return;
    log::warn(log_targets::wire_ble, {{"conn", cut(conn, 16)}}, "{}", kTakeOverLate);
    // The caller waiting on the code hears of the failure now. Taking the code out of the slot
    // also keeps a link that comes up later from being claimed for it.
    if (auto taken = take_pending(*r, address)) (void)taken->reply->send(fail(PnError::transport(kTakeOverLate)));
  }
  // The wait goes on without a limit, because arming a new listener while the old session still
  // reads would put two readers on one link. If the listener ends after 14 s, the failure is
  // reported at about 10 s and the link is given back at about 14 s.
  while (!end->wait_for(std::chrono::milliseconds(0)))
    if (!co_await clock->sleep_for(std::chrono::milliseconds(kTakeOverPollMs))) co_return;
  if (auto r = weak.lock()) give_back(*r);
}

BleRendezvous::BleRendezvous(std::shared_ptr<RendezvousContext> context, std::shared_ptr<peers::Addresses> addresses,
                             std::shared_ptr<Clock> clock, std::shared_ptr<QuickShare> share)
    : context_(std::move(context)),
      addresses_(std::move(addresses)),
      clock_(std::move(clock)),
      share_(std::move(share)) {}

bool BleRendezvous::plane_present() {
  auto ble = context_->ble();
  return ble && ble->plane_started();
}
bool BleRendezvous::can_advertise() {
  auto ble = context_->ble();
  return ble && ble->can_advertise();
}
bool BleRendezvous::advertising_up() {
  auto ble = context_->ble();
  return ble && ble->is_advertising_up() == true;
}
// Any answer but a plain true from the radio counts as down, yet only while the plane is started.
// With no radio or a stopped plane this returns false, so false alone doesn't mean that scanning
// runs.
bool BleRendezvous::scan_down() {
  auto ble = context_->ble();
  return ble && ble->plane_started() && ble->is_scanning_up() != true;
}

Status BleRendezvous::show_token(const std::string& code, const std::array<std::uint8_t, 8>& token) {
  auto ble = context_->ble();
  if (!ble) return fail(ErrorKind::Transport, "ble radio not registered (set_ble_radio first)");
  // The radio must accept the token first: a refusal goes to the caller and no watcher is left
  // behind for a token that never went on the air.
  if (auto put = ble->start_advert(token); !put) return put;
  context_->spawn(
      Impl::watch_advert(weak_from_this(), share_, clock_, code, token, clock_->unix_now_ms() + kWatchLifetimeMs));
  return {};
}

std::vector<std::string> BleRendezvous::session_peers() { return share_->session_peers(); }

void BleRendezvous::advertiser_changed(bool up) {
  auto ble = context_->ble();
  if (!up) {
    // A false answer means nothing was parked, so the advert and the beacon are left alone.
    if (share_->park_ble_only()) {
      if (ble) ble->stop_advert();
      share_->stop_beacon();
    }
    return;
  }
  auto parked = share_->take_parked(clock_->unix_now_ms());
  if (!parked) return;
  // The token is worked out from the code again, by the same function the seeking side uses in
  // arm_code, so a seeker that is already looking still matches it.
  auto token = rendezvous_token(parked->code);
  if (auto put = ble ? ble->start_advert(token) : Status(fail(ErrorKind::Transport, "no radio")); !put) {
    log::warn(log_targets::wire_ble, {{"error", put.error().display()}},
              "the advertiser reported it is back but refused the rendezvous — the kept code stays dark");
    return;
  }
  log::debug(log_targets::wire_ble, "the advertiser came back — the code it took down is armed again");
  // Armed only after the radio took the token, so a window doesn't become live again while its
  // token is off the air.
  share_->arm(std::move(*parked));
}

// Fails at once when BLE isn't running, since no sighting could follow. The deadline travels in
// the target itself; unlike a scan, no expiry task is started here.
Status BleRendezvous::arm_code(const std::string& code, std::shared_ptr<QuickCodeReply> reply) {
  auto ble = context_->ble();
  if (!ble || !ble->plane_started()) return fail(ErrorKind::InvalidArgument, kNoRendezvous);
  wires::ble::RendezvousTarget target;
  target.kind = wires::ble::RendezvousTarget::Kind::Code;
  target.token = rendezvous_token(code);
  target.deadline_unix_ms = clock_->unix_now_ms() + kCodeTargetMs;
  target.job = std::make_shared<CodeJob>(weak_from_this(), code, std::move(reply));
  ble->arm_target(std::move(target));
  return {};
}

// A code is in one of two places: still an armed target, found by its token, or sighted and
// waiting in the slot. Both are cleared, the slot only if it holds this code, so a newer one
// survives. Nothing is sent to the waiting caller.
void BleRendezvous::clear_code(const std::string& code) {
  if (auto ble = context_->ble()) (void)ble->take_target(rendezvous_token(code));
  auto pending = pending_code_.lock();
  if (*pending && (*pending)->code == code) pending->reset();
}

Status BleRendezvous::arm_scan(pairing::SendingSession session, const std::string& peer,
                               const std::array<std::uint8_t, 8>& token, std::int64_t deadline_unix_ms) {
  auto ble = context_->ble();
  if (!ble || !ble->plane_started()) return fail(ErrorKind::InvalidArgument, kNoRendezvous);
  wires::ble::RendezvousTarget target;
  target.kind = wires::ble::RendezvousTarget::Kind::Scan;
  target.token = token;
  target.deadline_unix_ms = deadline_unix_ms;
  // Read before the session is moved into the job on the next line.
  target.pairing_id = session.pairing_id;
  target.job = std::make_shared<ScanJob>(weak_from_this(), std::move(session), peer);
  // The arming number, not the token, ties the expiry task to this target, so arming the same link
  // again doesn't let the older task end the newer target.
  const auto arming = ble->arm_target(std::move(target));
  context_->spawn(Impl::expire_target(weak_from_this(), clock_, arming, deadline_unix_ms));
  return {};
}

// True tells the caller that the link belonged to a scan and has been dealt with, even if the job
// then found it closed; false means no scan waits under this pairing id.
bool BleRendezvous::scan_link_up(const std::string& pairing_id, const std::string& conn) {
  auto job = Impl::take_scan(*this, pairing_id);
  if (!job) return false;
  job->link_up(conn);
  return true;
}

// The failure takes the same way as a dial refused at once, so a held link to the peer may still
// carry the scan.
bool BleRendezvous::scan_dial_failed(const std::string& pairing_id, const PnError& error) {
  auto job = Impl::take_scan(*this, pairing_id);
  if (!job) return false;
  job->dial_failed(error);
  return true;
}

// True means a code was waiting for this address and has been settled or is being asked; the
// caller must leave the link alone. False leaves the link free for another use.
bool BleRendezvous::claim_pending_code(const std::string& address, const std::string& conn) {
  auto taken = Impl::take_pending(*this, address);
  if (!taken) return false;
  auto ble = context_->ble();
  auto raw = ble ? ble->raw_conn(conn) : nullptr;
  if (!raw) {
    (void)taken->reply->send(fail(PnError::transport("the quick-share link closed before the code could be resolved")));
    return true;
  }
  context_->spawn(Impl::ask_over_ble(weak_from_this(), clock_, taken->reply, taken->code, conn, address, std::move(raw)));
  return true;
}

// Serves typed codes only; scans are told through scan_dial_failed. An address no code waits for
// is ignored, and taking the code out first means its caller is answered once.
void BleRendezvous::dial_failed(const std::string& address) {
  auto taken = Impl::take_pending(*this, address);
  if (!taken) return;
  const PnError error(ErrorKind::Transport, "BLE dial failed before the handshake started");
  log::warn(log_targets::wire_ble, {{"error", error.display()}}, "quick-share code dial refused");
  (void)taken->reply->send(std::unexpected(error));
}

// Answers a seeker's question and hands back the next line it sends, so the caller can go on with
// the session that line opens. Nothing comes back when the question gets no answer, the link fails
// or the seeker stays silent past kAnsweredNextLineMs. The clock is copied to a local so that
// nothing after the wait reads a member.
asio::awaitable<std::optional<std::string>> BleRendezvous::answer_code_request(
    std::string conn, std::shared_ptr<wires::ble::BleRawConn> raw, std::string line) {
  using namespace asio::experimental::awaitable_operators;
  auto answer = share_->answer_code(line, conn);
  if (!answer) co_return std::nullopt;
  // A failed write ends the answer; the requester's limit tells it.
  if (!raw->write_line(*answer)) co_return std::nullopt;
  // A seeker that got the link and stays silent holds the link no longer.
  std::shared_ptr<Clock> clock = clock_;
  auto next = raw->poll_recv_line();
  auto limit = clock->sleep_for(std::chrono::milliseconds(kAnsweredNextLineMs));
  auto raced = co_await (std::move(next) || std::move(limit));
  if (raced.index() == 1) co_return std::nullopt;
  auto& got = std::get<0>(raced);
  if (!got) co_return std::nullopt;
  co_return std::move(*got);
}

}  // namespace pn::quick_share

#include "runtime/core_session/quick_rendezvous.hpp"

#include <chrono>
#include <map>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "obs/log/log.hpp"
#include "runtime/core_session/ble_pairing.hpp"
#include "runtime/core_session/core_session.hpp"
#include "runtime/core_session/quick_share_lan.hpp"
#include "services/pairing/live/sender.hpp"
#include "services/pairing/pairing_service.hpp"
#include "services/quick_share/code.hpp"
#include "services/quick_share/link.hpp"
#include "services/quick_share/quick_share.hpp"
#include "wires/ble/post_pairing.hpp"
#include "wires/ble/router.hpp"
#include "wires/ble/service.hpp"

namespace pn::quick_rendezvous {

namespace {

namespace asio = boost::asio;
constexpr std::string_view kLog = "pn::wire::ble";
std::string cut(std::string_view s, std::size_t n) { return std::string(s.substr(0, n)); }

wires::ble::RendezvousToken to_token(const std::array<std::uint8_t, 8>& t) { return t; }

// A link whose handshake failed or was abandoned: an authenticated one stays
// for what its authentication allows, any other is torn down.
void release_link(CoreSession& s, const std::string& conn) {
  auto& ble = s.ble_control;
  if (!ble) return;
  if (ble->is_authenticated(conn) && ble->raw_conn(conn)) {
    if (auto peer = s.pairing->peer_for_conn(conn)) ble->arm_listener(conn, *peer, false);
    return;
  }
  ble->give_up_link(conn);
}

// A quick share established on a link this device dialled: the link is the
// peer's for the session, and a re-dial reaches the address dialled.
void complete_on_ble(CoreSession& s, const std::string& conn, const std::string& address, const std::string& peer) {
  s.pairing->remember_conn_peer(conn, peer);
  s.pairing->remember_ble_handle(peer, conn);
  if (!s.ble_control) return;
  s.ble_control->remember_peer(peer, address);
  log::debug(kLog, {{"peer", cut(peer, 16)}, {"addr", address}},
             "quick share completed — recorded the dialed BLE address for the life of this session, so a re-dial "
             "after a link loss reaches the peer instead of failing closed");
  s.ble_control->arm_listener(conn, peer, true);
}

asio::awaitable<void> run_sender_on_link(std::weak_ptr<CoreSession> weak, pairing::SendingSession session,
                                         std::string conn, std::string address,
                                         std::shared_ptr<wires::ble::BleRawConn> raw) {
  std::shared_ptr<PairingService> service;
  {
    auto s = weak.lock();
    if (!s) co_return;
    service = s->pairing;
  }
  auto run = pairing::run_on_wire(service, std::move(session), core_session::ble_pairing_wire(raw, std::nullopt),
                                  std::nullopt);
  auto outcome = co_await std::move(run);
  auto s = weak.lock();
  if (!s) co_return;
  if (outcome && *outcome) {
    complete_on_ble(*s, conn, address, **outcome);
    co_return;
  }
  log::debug(kLog, {{"conn", cut(conn, 16)}, {"error", outcome ? std::string("no record") : outcome.error().display()}},
             "a quick share over BLE ended without being established");
  release_link(*s, conn);
}

// The conn of a link this device already holds to the sighted device.
std::string held_conn(CoreSession& s, const std::string& address, std::optional<std::string> peer) {
  if (s.ble_control->has_conn(address)) return address;
  if (!peer) peer = s.pairing->peer_for_conn(address);
  if (peer)
    if (auto handle = s.pairing->ble_handle_for_peer(*peer); handle && s.ble_control->has_conn(*handle)) return *handle;
  return {};
}

class ScanJob;
asio::awaitable<void> take_over_held_link(std::weak_ptr<CoreSession> weak, std::shared_ptr<Clock> clock,
                                          std::shared_ptr<wires::ble::PostPairingEntry::End> end, std::string conn,
                                          std::string address, std::shared_ptr<ScanJob> scan);

// What a scanned link's target does once its token is sighted.
class ScanJob final : public wires::ble::RendezvousJob, public std::enable_shared_from_this<ScanJob> {
 public:
  ScanJob(std::weak_ptr<CoreSession> s, pairing::SendingSession session, std::string peer)
      : s_(std::move(s)), session_(std::move(session)), peer_(std::move(peer)) {}
  void sighted(const std::string& address, wires::ble::RendezvousTarget target) override;
  void link_up(const std::string& conn);
  void dial_failed(const PnError& error);
  const std::string& pairing_id() const { return session_.pairing_id; }

 private:
  void refused(CoreSession& s, const PnError& error);

  std::weak_ptr<CoreSession> s_;
  pairing::SendingSession session_;
  std::string peer_;
  Mutex<std::optional<std::pair<std::string, wires::ble::RendezvousTarget>>> dialing_{"quick scan dial lock"};
};

// The scan jobs whose dial is under way, by pairing id; the BLE wire's
// pending pairings bound how many.
Mutex<std::map<std::string, std::shared_ptr<ScanJob>>>& dialing_scans() {
  static Mutex<std::map<std::string, std::shared_ptr<ScanJob>>> jobs{"quick scan dials lock"};
  return jobs;
}

std::shared_ptr<ScanJob> take_scan(const std::string& pairing_id) {
  auto jobs = dialing_scans().lock();
  auto it = jobs->find(pairing_id);
  if (it == jobs->end()) return nullptr;
  auto job = std::move(it->second);
  jobs->erase(it);
  return job;
}

void ScanJob::sighted(const std::string& address, wires::ble::RendezvousTarget target) {
  auto s = s_.lock();
  if (!s || !s->ble_control) return;
  s->supersede_quick_share();
  (void)s->ble_control->make_room_for_dial(peer_, "the user just scanned", s->quick_share()->session_peers());
  if (auto registered = s->ble_control->register_pending_pairing(
          address, wires::ble::PendingBlePairing{session_.pairing_id, true, target.deadline_unix_ms});
      !registered) {
    log::warn(kLog, {{"pairing", cut(session_.pairing_id, 8)}, {"error", registered.error().display()}},
              "quick-share rendezvous dial refused");
    return;
  }
  *dialing_.lock() = std::pair(address, std::move(target));
  (*dialing_scans().lock())[session_.pairing_id] = shared_from_this();
  if (auto dialled = s->ble_control->dial(address, false); !dialled) {
    (void)s->ble_control->take_pending_pairing(address);
    (void)take_scan(session_.pairing_id);
    refused(*s, dialled.error());
    return;
  }
  s->ble_control->arm_dial_watchdog(address);
}

void ScanJob::refused(CoreSession& s, const PnError& error) {
  auto dialing = std::exchange(*dialing_.lock(), std::nullopt);
  if (!dialing || !s.ble_control) return;
  // A link already held to the peer carries the rendezvous instead.
  if (const std::string conn = held_conn(s, dialing->first, peer_); !conn.empty())
    if (auto end = s.ble_control->ride_held_link(conn)) {
      const std::string address = dialing->first;
      *dialing_.lock() = std::move(dialing);
      s.spawn_tracked(take_over_held_link(s.weak_from_this(), s.clock_handle(), std::move(end), conn, address,
                                          shared_from_this()));
      return;
    }
  log::warn(kLog, {{"pairing", cut(session_.pairing_id, 8)}, {"error", error.display()}},
            "quick-share rendezvous dial refused");
  s.ble_control->record_refused_dial(dialing->first, std::move(dialing->second));
}

void ScanJob::dial_failed(const PnError& error) {
  if (auto s = s_.lock()) refused(*s, error);
}

void ScanJob::link_up(const std::string& conn) {
  auto s = s_.lock();
  if (!s || !s->ble_control) return;
  auto dialing = std::exchange(*dialing_.lock(), std::nullopt);
  const std::string address = dialing ? dialing->first : conn;
  auto raw = s->ble_control->raw_conn(conn);
  if (!raw) {
    pairing::fail_engine(*session_.engine, pairing::PairingError::transport("the BLE link went before the pairing"));
    return;
  }
  s->spawn_tracked(run_sender_on_link(s, session_, conn, address, std::move(raw)));
}

// Every 2 s while the core lives: a scanned link's target goes at its
// deadline (one taken out for a dial may be put back after a refusal). Only
// the target of its own arming: a later one may carry the same token.
asio::awaitable<void> expire_target(std::weak_ptr<CoreSession> weak, std::shared_ptr<Clock> clock,
                                    std::uint64_t arming, std::int64_t deadline) {
  for (;;) {
    if (!co_await clock->sleep_for(std::chrono::milliseconds(kWatchTickMs))) co_return;
    auto s = weak.lock();
    if (!s || !s->ble_control) co_return;
    if (clock->unix_now_ms() < deadline) continue;
    auto target = s->ble_control->take_armed(arming);
    if (!target) co_return;
    // The page was handed the session when the link was scanned: it learns the end.
    const PnError error(ErrorKind::Transport, "the quick-share code expired before its device was seen");
    log::warn(kLog, {{"reason", "link-lost"}, {"err", error.display()}},
              "a Quick Share rendezvous dial died before its handshake started");
    s->quick_share()->notify_failed(target->pairing_id, QuickShareFailReason::LinkLost, error);
    co_return;
  }
}

// What a typed code's target does once its token is sighted.
class CodeJob final : public wires::ble::RendezvousJob {
 public:
  CodeJob(std::weak_ptr<CoreSession> s, std::string code, std::shared_ptr<quick_share::QuickCodeReply> reply)
      : s_(std::move(s)), code_(std::move(code)), reply_(std::move(reply)) {}
  void sighted(const std::string& address, wires::ble::RendezvousTarget) override {
    auto s = s_.lock();
    if (!s || !s->ble_control) return;
    s->supersede_quick_share();
    (void)s->ble_control->make_room_for_dial(address, "the user just scanned", s->quick_share()->session_peers());
    *s->quick_share()->pending_code.lock() = quick_share::PendingQuickCode{address, reply_, code_};
    if (auto dialled = s->ble_control->dial(address, false); !dialled) {
      if (const std::string conn = held_conn(*s, address, std::nullopt); !conn.empty())
        if (auto end = s->ble_control->ride_held_link(conn)) {
          s->spawn_tracked(take_over_held_link(s, s->clock_handle(), std::move(end), conn, address, nullptr));
          return;
        }
      log::warn(kLog, {{"error", dialled.error().display()}}, "quick-share code dial refused");
      std::optional<quick_share::PendingQuickCode> taken = std::exchange(*s->quick_share()->pending_code.lock(), std::nullopt);
      if (taken) (void)taken->reply->send(std::unexpected(dialled.error()));
      return;
    }
    s->ble_control->arm_dial_watchdog(address);
  }

 private:
  std::weak_ptr<CoreSession> s_;
  std::string code_;
  std::shared_ptr<quick_share::QuickCodeReply> reply_;
};

constexpr std::int64_t kTakeOverMs = 10'000;
constexpr std::int64_t kTakeOverPollMs = 100;
const char* const kTakeOverLate =
    "quick-share rendezvous could not take over the held BLE link within 10s — an inbound session is still reading it";

// Serves a held link once its listener let go of it: the typed code waiting
// for it, else the scanned link's pairing, else the link goes back to its
// listener.
asio::awaitable<void> take_over_held_link(std::weak_ptr<CoreSession> weak, std::shared_ptr<Clock> clock,
                                          std::shared_ptr<wires::ble::PostPairingEntry::End> end, std::string conn,
                                          std::string address, std::shared_ptr<ScanJob> scan) {
  const std::int64_t limit = clock->monotonic_ms() + kTakeOverMs;
  bool let_go = end->wait_for(std::chrono::milliseconds(0));
  while (!let_go && clock->monotonic_ms() < limit) {
    if (!co_await clock->sleep_for(std::chrono::milliseconds(kTakeOverPollMs))) co_return;
    let_go = end->wait_for(std::chrono::milliseconds(0));
  }
  auto give_back = [&](CoreSession& s) {
    if (s.ble_control)
      if (auto peer = s.pairing->peer_for_conn(conn)) s.ble_control->arm_listener(conn, *peer, false);
  };
  if (let_go) {
    auto s = weak.lock();
    if (!s) co_return;
    if (quick_code::claim_pending_code(s, address, conn)) co_return;
    if (scan) {
      scan->link_up(conn);
      co_return;
    }
    give_back(*s);
    co_return;
  }
  {
    auto s = weak.lock();
    if (!s) co_return;
    log::warn(kLog, {{"conn", cut(conn, 16)}}, "{}", kTakeOverLate);
    std::optional<quick_share::PendingQuickCode> taken;
    {
      auto pending = s->quick_share()->pending_code.lock();
      if (*pending && (*pending)->address == address) taken = std::exchange(*pending, std::nullopt);
    }
    if (taken) (void)taken->reply->send(fail(PnError::transport(kTakeOverLate)));
  }
  while (!end->wait_for(std::chrono::milliseconds(0)))
    if (!co_await clock->sleep_for(std::chrono::milliseconds(kTakeOverPollMs))) co_return;
  if (auto s = weak.lock()) give_back(*s);
}

// The advert watch of one window.
asio::awaitable<void> watch_advert(std::weak_ptr<CoreSession> weak, std::shared_ptr<quick_share::QuickShare> quick,
                                   std::shared_ptr<Clock> clock, std::string code, wires::ble::RendezvousToken token,
                                   std::int64_t deadline) {
  for (unsigned tick = 1;; ++tick) {
    if (!co_await clock->sleep_for(std::chrono::milliseconds(kWatchTickMs))) co_return;
    const std::int64_t now = clock->unix_now_ms();
    if (now >= deadline) {
      quick->drop_parked(code);
      quick->expire(code);
    }
    auto armed = quick->armed_window(now);
    const bool mine = armed && armed->code == code;
    const bool parked = quick->parked_code() == code;
    if (!mine && !parked) {
      auto s = weak.lock();
      if (s && !quick->armed_window(now)) {
        if (s->ble_control) s->ble_control->stop_advert();
        quick->stop_beacon();
      }
      co_return;
    }
    if (tick % kWatchReassertTicks != 0) continue;
    auto s = weak.lock();
    if (!s) co_return;
    auto& ble = s->ble_control;
    if (!ble) continue;
    if (parked) {
      // The radio is asked again: its answer says whether the advertiser is back.
      ble->retry_advert(token);
      continue;
    }
    if (!ble->plane_started()) {
      log::warn(kLog, {{"single_role", "false"}, {"linked", "false"}},
                "the radio policy has advertising DOWN under a live quick-share code — the token is off the air "
                "until the link holding the single GATT role ends");
      continue;
    }
    if (!ble->advertised_token())
      if (auto again = ble->start_advert(token); !again)
        log::warn(kLog, {{"error", again.error().display()}},
                  "the quick-share rendezvous token could not be put back on the air");
  }
}

}  // namespace

bool ble_plane_present(CoreSession& s) { return s.ble_control && s.ble_control->plane_started(); }
bool can_advertise(CoreSession& s) { return s.ble_control && s.ble_control->can_advertise(); }
bool advertising_up(CoreSession& s) { return s.ble_control && s.ble_control->is_advertising_up() == true; }
bool scan_down(CoreSession& s) { return ble_plane_present(s) && s.ble_control->is_scanning_up() != true; }

Status show_token(CoreSession& s, const std::string& code, const std::array<std::uint8_t, 8>& token) {
  if (!s.ble_control) return fail(ErrorKind::Transport, "ble radio not registered (set_ble_radio first)");
  if (auto put = s.ble_control->start_advert(to_token(token)); !put) return put;
  s.spawn_tracked(watch_advert(s.weak_from_this(), s.quick_share(), s.clock_handle(), code, to_token(token),
                               s.clock_handle()->unix_now_ms() + kWatchLifetimeMs));
  return {};
}

void advertiser_changed(const std::shared_ptr<CoreSession>& s, bool up) {
  if (!up) {
    if (s->quick_share()->park_ble_only()) {
      if (s->ble_control) s->ble_control->stop_advert();
      s->quick_share()->stop_beacon();
    }
    return;
  }
  auto parked = s->quick_share()->take_parked(s->clock_handle()->unix_now_ms());
  if (!parked) return;
  auto token = quick_share::rendezvous_token(parked->code);
  if (auto put = s->ble_control ? s->ble_control->start_advert(token) : Status(fail(ErrorKind::Transport, "no radio"));
      !put) {
    log::warn(kLog, {{"error", put.error().display()}},
              "the advertiser reported it is back but refused the rendezvous — the kept code stays dark");
    return;
  }
  log::debug(kLog, "the advertiser came back — the code it took down is armed again");
  s->quick_share()->arm(std::move(*parked));
}

Status arm_code(CoreSession& s, const std::string& code, std::shared_ptr<quick_share::QuickCodeReply> reply) {
  if (!ble_plane_present(s))
    return fail(ErrorKind::InvalidArgument,
                "quick-share QR advertises no reachable address and this device has no BLE rendezvous — turn "
                "Bluetooth on, or ask for a code from a device on Wi-Fi");
  wires::ble::RendezvousTarget target;
  target.kind = wires::ble::RendezvousTarget::Kind::Code;
  target.token = quick_share::rendezvous_token(code);
  target.deadline_unix_ms = s.clock_handle()->unix_now_ms() + kCodeTargetMs;
  target.job = std::make_shared<CodeJob>(s.weak_from_this(), code, std::move(reply));
  s.ble_control->arm_target(std::move(target));
  return {};
}

void clear_code(CoreSession& s, const std::string& code) {
  if (s.ble_control) (void)s.ble_control->take_target(quick_share::rendezvous_token(code));
  std::optional<quick_share::PendingQuickCode> taken;
  {
    auto pending = s.quick_share()->pending_code.lock();
    if (*pending && (*pending)->code == code) taken = std::exchange(*pending, std::nullopt);
  }
}

Status arm_scan(CoreSession& s, pairing::SendingSession session, const std::string& peer,
                const std::array<std::uint8_t, 8>& token, std::int64_t deadline_unix_ms) {
  if (!ble_plane_present(s))
    return fail(ErrorKind::InvalidArgument,
                "quick-share QR advertises no reachable address and this device has no BLE rendezvous — turn "
                "Bluetooth on, or ask for a code from a device on Wi-Fi");
  wires::ble::RendezvousTarget target;
  target.kind = wires::ble::RendezvousTarget::Kind::Scan;
  target.token = token;
  target.deadline_unix_ms = deadline_unix_ms;
  target.pairing_id = session.pairing_id;
  target.job = std::make_shared<ScanJob>(s.weak_from_this(), std::move(session), peer);
  const auto arming = s.ble_control->arm_target(std::move(target));
  s.spawn_tracked(expire_target(s.weak_from_this(), s.clock_handle(), arming, deadline_unix_ms));
  return {};
}

bool scan_link_up(const std::shared_ptr<CoreSession>& s, const std::string& pairing_id, const std::string& conn) {
  auto job = take_scan(pairing_id);
  if (!job) return false;
  (void)s;
  job->link_up(conn);
  return true;
}

bool scan_dial_failed(const std::shared_ptr<CoreSession>& s, const std::string& pairing_id, const PnError& error) {
  auto job = take_scan(pairing_id);
  if (!job) return false;
  (void)s;
  job->dial_failed(error);
  return true;
}

}  // namespace pn::quick_rendezvous

namespace pn::quick_code {

namespace {

namespace asio = boost::asio;
constexpr std::string_view kLog = "pn::wire::ble";
const char* const kSilent =
    "no device answered that quick-share code — check the digits and that the other device is still showing them";

// The next quick-code line on the link within the limit; the link's other
// lines (its greeting) are passed over.
asio::awaitable<Result<std::string>> next_code_line(std::shared_ptr<Clock> clock,
                                                    std::shared_ptr<wires::ble::BleRawConn> raw) {
  using namespace asio::experimental::awaitable_operators;
  const std::int64_t end = clock->monotonic_ms() + kAskLimitMs;
  for (;;) {
    const std::int64_t left = end - clock->monotonic_ms();
    if (left <= 0) co_return fail(PnError::transport(kSilent));
    auto read = raw->poll_recv_line();
    auto limit = clock->sleep_for(std::chrono::milliseconds(left));
    auto raced = co_await (std::move(read) || std::move(limit));
    if (raced.index() == 1) co_return fail(PnError::transport(kSilent));
    auto& line = std::get<0>(raced);
    if (!line) co_return fail(PnError::transport(kSilent));
    if (wires::ble::classify_reused_line(*line) == wires::ble::LineFamily::QuickCode) co_return std::move(*line);
  }
}

asio::awaitable<void> ask_over_ble(std::weak_ptr<CoreSession> weak, std::shared_ptr<quick_share::QuickCodeReply> reply,
                                   std::string code, std::string conn, std::string address,
                                   std::shared_ptr<wires::ble::BleRawConn> raw) {
  std::shared_ptr<Clock> clock;
  {
    auto s = weak.lock();
    if (!s) co_return;
    clock = s->clock_handle();
  }
  Result<std::string> line = std::unexpected(PnError::internal("unset"));
  if (auto sent = raw->write_line(quick_share::encode_quick_code(quick_share::QuickCodeRequest{1, code})); !sent) {
    line = std::unexpected(sent.error());
  } else {
    auto next = next_code_line(clock, raw);
    line = co_await std::move(next);
  }
  auto s = weak.lock();
  if (!s) co_return;
  Result<quick_share::PreparedSender> prepared = std::unexpected(PnError::internal("unset"));
  if (!line) {
    prepared = std::unexpected(line.error());
  } else if (auto qr = quick_share::verify_offer(*line, code); !qr) {
    prepared = std::unexpected(qr.error());
  } else {
    prepared = quick_share::prepare_sender(*s, *qr, true);
  }
  if (!prepared) {
    (void)reply->send(std::unexpected(prepared.error()));
    quick_rendezvous::release_link(*s, conn);
    co_return;
  }
  if (!reply->send(prepared->peer)) {
    quick_rendezvous::release_link(*s, conn);
    co_return;
  }
  s->spawn_tracked(quick_rendezvous::run_sender_on_link(s, std::move(prepared->session), conn, address, std::move(raw)));
}

}  // namespace

bool claim_pending_code(const std::shared_ptr<CoreSession>& s, const std::string& address, const std::string& conn) {
  std::optional<quick_share::PendingQuickCode> taken;
  {
    auto pending = s->quick_share()->pending_code.lock();
    if (!*pending || (*pending)->address != address) return false;
    taken = std::exchange(*pending, std::nullopt);
  }
  auto raw = s->ble_control ? s->ble_control->raw_conn(conn) : nullptr;
  if (!raw) {
    (void)taken->reply->send(fail(PnError::transport("the quick-share link closed before the code could be resolved")));
    return true;
  }
  s->spawn_tracked(ask_over_ble(s, taken->reply, taken->code, conn, address, std::move(raw)));
  return true;
}

void dial_failed(const std::shared_ptr<CoreSession>& s, const std::string& address) {
  std::optional<quick_share::PendingQuickCode> taken;
  {
    auto pending = s->quick_share()->pending_code.lock();
    if (!*pending || (*pending)->address != address) return;
    taken = std::exchange(*pending, std::nullopt);
  }
  const PnError error(ErrorKind::Transport, "BLE dial failed before the handshake started");
  log::warn(kLog, {{"error", error.display()}}, "quick-share code dial refused");
  (void)taken->reply->send(std::unexpected(error));
}

asio::awaitable<Status> answer_code_request(std::shared_ptr<CoreSession> s, std::string conn,
                                            std::shared_ptr<wires::ble::BleRawConn> raw, std::string line) {
  auto answer = s->quick_share()->answer_code(line, conn);
  if (!answer) co_return Status{};
  (void)raw->write_line(*answer);  // a failed write ends the answer; the requester's limit tells it
  co_return Status{};
}

}  // namespace pn::quick_code

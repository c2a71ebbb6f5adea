/*
 * Holds a file's send while no data path is open. Each round of wait_while_blocked waits for a
 * guidance change, the end of the back-off or the deadline, then heals through the supervisor,
 * opens the lane the user picked, or fails the file. The state between calls lives in the run:
 * `blocked_reason` marks the state as announced and `blocked_deadline` bounds it. Installing a
 * link clears neither; leave_blocked does so once a block went through, so a path that opens but
 * carries nothing gains no new 120 s.
 */
#include "services/sessions/sender/blocked.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <variant>

#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "obs/metrics/metric_names.hpp"
#include "obs/metrics/metrics.hpp"
#include "services/sessions/sender/guidance_port.hpp"

namespace pn::sessions {

namespace {

PnError waited_too_long(const std::optional<std::string>& reason) {
  return session_failure_text(fmt::format("{}: {}", kWaitedTooLong, reason.value_or("peer-away")));
}

// The heal of a send whose control wire is gone: its anchor dialled again.
// When it opens the send ends here, for a retry over a new control session.
boost::asio::awaitable<bool> redialled(FileRun& run) {
  auto* redial = run.session->redial();
  std::optional<std::string> peer = run.session->fields().lock()->peer_device_id;
  if (!redial || !peer) co_return false;
  log::debug(log_targets::svc_sessions, {{"session", run.sid.substr(0, 8)}},
             "blocked: the control wire is gone; dialling the peer's anchor again");
  auto opens = redial->anchor_opens(*peer);
  // False sends the caller back to its waiting loop; the cancel check below covers a cancel that
  // came during the dial.
  if (!co_await std::move(opens)) co_return false;
  if (!run.session->check_not_cancelled()) co_return false;
  log::info(log_targets::svc_sessions, {{"session", run.sid.substr(0, 8)}},
            "the peer's control anchor opens again while the transfer's wire is gone — handing the send to a retry");
  // Ends the session without run.failed, so that the user is not told of a failure while a retry
  // takes the send over.
  run.session->hand_over();
  run.session->set_state(SendState::Failed);
  co_return true;
}

// Picks the reason, tells the peer, then the listener and the guidance. The reason is stored last:
// while it is set, wait_while_blocked does not announce again.
boost::asio::awaitable<void> announce(FileRun& run) {
  const auto classes = run.supervisor->rung_classes();
  bool lane_unavailable = false;
  bool internet_up = true;
  // Without an environment the lane counts as available and the internet as up, so neither is
  // blamed.
  if (auto* env = run.session->environment()) {
    lane_unavailable = env->peer_wifi_lane_unavailable();
    internet_up = env->network_cost() < 2;
  }
  std::string reason = choose_blocked_reason(classes, lane_unavailable, internet_up);
  ControlMessage paused(control::Paused{run.sid, reason});
  const bool told_peer = static_cast<bool>(co_await run.control->send(paused));
  // A Bluetooth control wire that cannot carry the notice changes the reason for this side;
  // `peer_side` is worked out after this line so that it matches the final reason.
  if (!told_peer && run.control->is_ble()) reason = "bluetooth-off";
  log::info(log_targets::svc_sessions, {{"reason", reason}, {"told_peer", told_peer ? "true" : "false"}},
            "transfer blocked: every allowed path is gone, holding the committed offset");
  run.session->set_state(SendState::Blocked);
  const bool peer_side = reason_is_peer_side(reason);
  run.tell([&](TransferEventListener& l) { l.on_transfer_blocked(run.sid, reason, peer_side); });
  auto& guidance = run.session->guidance();
  guidance.record_offer_set(run.sid, classes, !told_peer);
  guidance.raise_step(run.sid, "blocked", peer_side);
  run.blocked_reason = std::move(reason);
}

boost::asio::awaitable<Status> installed(FileRun& run, SupervisedLink link) {
  run.session->set_state(SendState::Running);
  run.install(link);
  run.tell([&](TransferEventListener& l) { l.on_path_restored(run.sid, run.fid, link.committed.sealed_offset); });
  co_return Status{};
}

enum class Woke : std::uint8_t { Changed, BackoffOver, Deadline };

// Sleeps on one timer, set to the earlier of the two ends, and races it against the notification.
// With a back-off ending at 9000 and a deadline at 8000 it sleeps until 8000 and reports Deadline;
// a tie is a Deadline too.
boost::asio::awaitable<Woke> wait_first(Clock& clock, std::shared_ptr<async_runtime::Notify> changed,
                                        async_runtime::Notify::Ticket ticket, std::int64_t backoff_end,
                                        std::int64_t deadline) {
  using namespace boost::asio::experimental::awaitable_operators;
  const bool deadline_first = deadline <= backoff_end;
  auto notified = changed->wait(ticket);
  auto timer = clock.sleep_until(deadline_first ? deadline : backoff_end);
  auto race = std::move(notified) || std::move(timer);
  std::variant<bool, bool> first = co_await std::move(race);
  if (first.index() == 0) co_return Woke::Changed;
  co_return deadline_first ? Woke::Deadline : Woke::BackoffOver;
}
}  // namespace

// Works by exclusion on exact message texts: a transport error that is none of these three means
// the wire itself failed. Rewording the timeout text in await_committed_offset without changing it
// here would make a slow answer look like a dead wire.
bool control_wire_gone(const PnError& e) {
  return e.kind() == ErrorKind::Transport && e.message() != kNoLiveRung &&
         e.message() != "timeout waiting committed offset" && e.message() != kSendCancelled;
}

bool reason_is_peer_side(std::string_view reason) { return reason == "peer-paused" || reason == "peer-away"; }

// Any class but kLaneServerP2p counts as local, and a local class decides first. With a LAN and a
// relay class, the lane available and the internet down, the reason is "peer-away", not
// "internet-off". An empty list gives "peer-away" as well.
std::string choose_blocked_reason(const std::vector<std::uint8_t>& classes, bool lane_unavailable, bool internet_up) {
  bool local_class = false;
  bool relay_class = false;
  for (auto c : classes) (c == kLaneServerP2p ? relay_class : local_class) = true;
  if (local_class) return lane_unavailable ? "wifi-off" : "peer-away";
  return relay_class && !internet_up ? "internet-off" : "peer-away";
}

// Gives 1, 3, 9, 27, then 30 s for 0, 1, 2, 3 and 4 or more heals. The loop stops once `s` reaches
// 30, at 81, so a large count cannot overflow.
std::chrono::seconds heal_backoff(std::uint32_t heals) {
  std::uint64_t s = 1;
  for (std::uint32_t i = 0; i < heals && s < 30; ++i) s *= 3;
  return std::chrono::seconds{std::min<std::uint64_t>(30, std::max<std::uint64_t>(1, s))};
}

boost::asio::awaitable<Status> wait_while_blocked(FileRun& run) {
  auto& session = *run.session;
  auto& clock = session.clock();
  auto& guidance = session.guidance();
  // Set only when absent: a file blocked again before a block went through keeps its first
  // deadline.
  if (!run.blocked_deadline) run.blocked_deadline = clock.monotonic_ms() + kBlockedLimitMs;
  if (!run.blocked_reason) co_await announce(run);

  for (;;) {
    if (auto ok = session.check_not_cancelled(); !ok) co_return fail(run.failed(ok.error()));
    if (clock.monotonic_ms() >= *run.blocked_deadline) co_return fail(run.failed(waited_too_long(run.blocked_reason)));

    auto changed = guidance.track(run.sid);
    // Armed before the snapshot is taken, and the snapshot is compared again before sleeping, so a
    // change made in between is handled at once instead of after the back-off.
    const auto ticket = changed->arm();
    const auto before = guidance.snapshot(run.sid);
    // Fixed for the whole round. Once exhausted, the end of a back-off no longer starts a heal;
    // the loop just wakes every 30 s or less, and a guidance change is what leads to another
    // attempt.
    const bool exhausted = guidance.heal_count(run.sid) >= kHealsBeforeExhausted;
    std::chrono::milliseconds backoff = heal_backoff(guidance.heal_count(run.sid));
    if (exhausted) {
      backoff = std::chrono::seconds{30};
      if (guidance.raise_step(run.sid, "heal exhausted", reason_is_peer_side(run.blocked_reason.value_or(""))))
        obs::metrics::increment(metric::kGuidanceHealsExhausted);
    }

    Woke woke = Woke::BackoffOver;
    if (guidance.snapshot(run.sid) != before) {
      woke = Woke::Changed;
    } else {
      woke = co_await wait_first(clock, changed, ticket, clock.monotonic_ms() + backoff.count(), *run.blocked_deadline);
    }
    if (woke == Woke::Deadline) continue;  // the round's start fails the file

    bool supervise_now = false;
    if (woke == Woke::BackoffOver) {
      if (exhausted) continue;
      // Counted before the attempt, whatever its outcome, so the next back-off is longer.
      guidance.add_heal(run.sid);
      if (auto ok = session.check_not_cancelled(); !ok) co_return fail(run.failed(ok.error()));
      supervise_now = true;
    } else {
      if (auto ok = session.check_not_cancelled(); !ok) co_return fail(run.failed(ok.error()));
      // A decline wins over everything else in the decision. A requested switch, or a change that
      // names no lane, goes to the ranked ladder; otherwise the named lane is tried first.
      auto decision = guidance.take_decision(run.sid);
      if (decision.declined_by)
        co_return fail(run.failed(session_failure_text(
            fmt::format("the transfer was declined: {}", *decision.declined_by == 0 ? "Local" : "Peer"))));
      if (decision.switch_requested || !decision.answer_lane) {
        supervise_now = true;
      } else {
        const std::uint8_t lane = *decision.answer_lane;
        auto switching = guidance.send_path_switch(run.sid, lane, run.control);
        const bool delivered = co_await std::move(switching);
        // The peer did not get the switch. With no control lane left the file fails; with neither
        // a relay nor a LAN lane among them and no consent to use the internet, the user is asked
        // through a "control rehome" step. The picked lane is still tried afterwards.
        if (!delivered) {
          auto lanes = guidance.control_lanes(run.sid);
          if (!lanes || lanes->empty()) co_return fail(run.failed(waited_too_long(run.blocked_reason)));
          bool other = false;
          for (auto l : *lanes) other = other || l == kLaneServerP2p || l == kLaneLanDirect;
          if (!other && !guidance.internet_consent(run.sid))
            guidance.raise_step(run.sid, "control rehome", reason_is_peer_side(run.blocked_reason.value_or("")));
        }
        auto link = co_await run.supervisor->open_upgrade(run.session, run.fid, lane);
        if (link) co_return co_await installed(run, std::move(*link));
        log::info(log_targets::svc_sessions, {{"class", std::to_string(lane)}},
                  "the lane the user picked would not open; falling back to the ranked ladder");
        supervise_now = true;
      }
    }
    if (supervise_now) {
      // Over a control mirror with no live wire the ask fails at once; one
      // the LAN watch gave a wire again is asked as ever.
      auto link = co_await run.supervisor->supervise(run.session, run.fid);
      if (link) co_return co_await installed(run, std::move(*link));
      log::debug(log_targets::svc_sessions, {{"session", run.sid.substr(0, 8)}, {"error", link.error().display()}},
                 "blocked: this heal found no path");
      // Other failures, such as no rung opening, go back to waiting; only a dead control wire is
      // worth a new dial.
      if (control_wire_gone(link.error())) {
        const bool redial = co_await redialled(run);
        if (redial) co_return fail(session_failure_text("the control wire is gone; the send goes on over a new one"));
      }
    }
  }
}

// Does nothing more than clear the deadline when no blocked state was announced. The reason is
// reset before the send, so the next block's call returns early; the listener is told even if the
// peer could not be.
boost::asio::awaitable<void> leave_blocked(FileRun& run, std::uint64_t resumed_at) {
  run.blocked_deadline.reset();
  if (!run.blocked_reason) co_return;
  run.blocked_reason.reset();
  ControlMessage resumed(control::Resumed{run.sid});
  (void)co_await run.control->send(resumed);
  run.tell([&](TransferEventListener& l) { l.on_transfer_resumed(run.sid, resumed_at); });
}

}  // namespace pn::sessions

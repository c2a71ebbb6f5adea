/*
 * Serves the control wire of one incoming session: it answers the sender's messages, tells the
 * page what changed and sends out the verdicts on finished files. run_receive_control starts a
 * line reader and a ticker, then awaits passes, which repeats one order of steps: flush verdicts,
 * hand back kept links, test for a stall, honour a local cancel, handle at most one line. With no
 * line ready it sleeps until a line, a verdict or a tick wakes it. A true result means the session
 * came to an end of its own, false that the wire closed before the receive was settled.
 */
#include "services/sessions/receiver/control_loop.hpp"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <utility>
#include <vector>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/probe.hpp"
#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "platform/async_runtime/safe_runtime.hpp"
#include "services/sessions/receiver/blocked_offset.hpp"
#include "services/sessions/receiver/line_reader.hpp"
#include "services/sessions/receiver/session_errors.hpp"

namespace pn::sessions::control_loop {

namespace {

using K = SessionError::Kind;

// Lives for one run of passes. A block is open while blocked_reason is set; the stall fields are
// the mark that later progress is compared with.
struct LoopState {
  std::optional<std::string> blocked_reason;
  std::optional<std::int64_t> stall_start_ms;
  std::uint64_t stall_offset = 0;
  bool released = false;  // the kept links were handed back
};

// Without a sink this stays 0, so a block then shows no progress and fails once the stall limit is
// up.
std::uint64_t committed_offset(ReceiveControlContext& ctx) {
  if (!ctx.sink) return 0;
  auto sink = ctx.sink;
  return largest_committed_offset(
      [sink](const auto& session, const auto& file) { return sink->committed_progress(session, file); },
      *ctx.session);
}

// The lambdas passed here borrow the caller's locals by reference, so f must be finished by the
// time this returns.
void notify(const std::function<void()>& f) { async_runtime::run_blocking(f); }

// A session without a history never counts as settled; it ends by a cancel, a stall, an error or
// the closing of its wire.
bool settled(ReceiveControlContext& ctx) { return ctx.history && ctx.history->is_settled(); }

// The message is taken by value so that the coroutine's frame owns it until it is handed on.
asio::awaitable<Status> send(ReceiveControlContext& ctx, ControlMessage message) {
  auto op = send_boxed(ctx.transport, std::move(message));
  co_return co_await std::move(op);
}

// Finished makes passes return true; the sender's Cancel is the one message that yields it.
enum class Step { Next, Finished };

// Acts on one line. An error from here ends the whole loop, so only a failed send or a bad file id
// gives one; a cancel, pause or offer naming another session is logged and the loop reads on.
asio::awaitable<Result<Step>> handle(ReceiveControlContext& ctx, LoopState& st, const std::string& sid,
                                     ControlMessage msg) {
  auto& listener = ctx.session->listener;
  if (const auto* p = msg.get_if<control::ProbeProof>()) {
    auto ack = build_probe_ack(ctx.session_key, p->session_id, p->nonce, p->proof);
    auto op = send(ctx, ControlMessage(std::move(ack)));
    if (auto s = co_await std::move(op); !s) co_return fail(s.error());
    co_return Step::Next;
  }
  if (const auto* q = msg.get_if<control::ProgressQuery>()) {
    auto file = encoding::from_hex_array<16>(q->file_id);
    // The length is tested apart from the parse, so only a spelling of exactly 32 characters
    // passes.
    if (!file || q->file_id.size() != 32) co_return fail(session_err(K::BadFileId));
    // The zeros stand when there is no sink or the file has no progress, so the sender gets an
    // answer either way.
    control::Progress answer{q->session_id, q->file_id, 0, 0, 0};
    if (ctx.sink) {
      if (auto p = ctx.sink->committed_progress(ctx.session->session_id, *file)) {
        answer.committed_offset = p->written;
        answer.committed_sealed_offset = p->wire;
        answer.committed_block_index = p->committed;
      }
    }
    auto op = send(ctx, ControlMessage(std::move(answer)));
    if (auto s = co_await std::move(op); !s) co_return fail(s.error());
    co_return Step::Next;
  }
  if (const auto* c = msg.get_if<control::Cancel>()) {
    if (c->session_id != sid) {
      log::debug(log_targets::svc_sessions, "cancel session_id mismatch — ignoring");
      co_return Step::Next;
    }
    // The history is marked before the page is told, so it already shows the end while the
    // listener runs.
    if (ctx.history) {
      ctx.history->set_cancelled(EndedBy::Peer);
      if (c->reason && parse_cancel_reason(*c->reason) == 1 && ctx.end_quick_share) ctx.end_quick_share();
    }
    // The flag is true for the sender's cancel; local_cancel passes false.
    if (listener) notify([&] { listener->on_transfer_cancelled(sid, true); });
    co_return Step::Finished;
  }
  if (const auto* p = msg.get_if<control::Pause>()) {
    if (p->session_id != sid) {
      log::debug(log_targets::svc_sessions, "pause/resume session_id mismatch — ignoring");
    } else if (listener) {
      // Only the page is told. No blocked_reason is set, so unlike Paused below this starts no
      // stall clock.
      notify([&] { listener->on_transfer_blocked(sid, "peer-paused", true); });
    }
    co_return Step::Next;
  }
  if (const auto* r = msg.get_if<control::Resume>()) {
    if (r->session_id != sid) {
      log::debug(log_targets::svc_sessions, "pause/resume session_id mismatch — ignoring");
    } else if (listener) {
      const std::uint64_t offset = committed_offset(ctx);
      notify([&] { listener->on_transfer_resumed(sid, offset); });
    }
    co_return Step::Next;
  }
  if (const auto* p = msg.get_if<control::Paused>()) {
    if (p->session_id != sid) {
      log::debug(log_targets::svc_sessions, "paused session_id mismatch — ignoring");
      co_return Step::Next;
    }
    // Repeats during an open block are dropped: the page hears of it once and the first reason
    // stands until Resumed.
    if (st.blocked_reason) co_return Step::Next;
    const std::string reason = map_blocked_reason(p->reason);
    st.blocked_reason = reason;
    // Resumed clears the reason but keeps this start, so a second Paused is still measured from
    // the older mark. If bytes arrived in between, the stall check moves the mark instead of
    // failing.
    if (!st.stall_start_ms) {
      st.stall_start_ms = ctx.clock->monotonic_ms();
      st.stall_offset = committed_offset(ctx);
    }
    log::info(log_targets::svc_sessions, {{"reason", reason}}, "peer reports its transfer is blocked");
    if (listener) notify([&] { listener->on_transfer_blocked(sid, reason, true); });
    co_return Step::Next;
  }
  if (const auto* r = msg.get_if<control::Resumed>()) {
    // Ignored when no block is open, so a second Resumed does not reach the page as another
    // resume.
    if (r->session_id == sid && st.blocked_reason) {
      st.blocked_reason.reset();
      const std::uint64_t offset = committed_offset(ctx);
      if (listener) notify([&] { listener->on_transfer_resumed(sid, offset); });
    }
    co_return Step::Next;
  }
  if (const auto* o = msg.get_if<control::WebrtcOffer>()) {
    if (o->session_id != sid) {
      log::debug(log_targets::svc_sessions, "webrtc-offer session_id mismatch — ignoring");
    } else if (ctx.migration) {
      // Awaited in place: until it returns, no further line is handled and no verdict goes out.
      auto op = ctx.migration->on_offer(*o, ctx.transport);
      co_await std::move(op);
    }
    co_return Step::Next;
  }
  if (const auto* f = msg.get_if<control::PairStateFrame>()) {
    if (ctx.pair_state && ctx.peer_device_id) {
      auto op = ctx.pair_state->handle(*f, sid, *ctx.peer_device_id, true, ctx.transport);
      co_await std::move(op);
    }
    co_return Step::Next;
  }
  if (const auto* sw = msg.get_if<control::PathSwitch>()) {
    if (sw->session_id != sid) {
      log::debug(log_targets::svc_sessions, "path-switch session_id mismatch — ignoring");
    } else if (ctx.guidance) {
      ctx.guidance->inbound_switch(sid, *sw, listener);
    }
    co_return Step::Next;
  }
  co_return Step::Next;  // every other kind is dropped without a word
}

// A settled receive has nothing left to cancel, so neither the sender nor the page hears of it.
// Otherwise the history is marked, the sender told and then the page. A failed send is only
// logged, because the cancel holds on this side either way.
asio::awaitable<Result<bool>> local_cancel(ReceiveControlContext& ctx, const std::string& sid) {
  if (settled(ctx)) co_return true;
  if (ctx.history) ctx.history->set_cancelled(EndedBy::Local);
  auto op = send(ctx, ControlMessage(control::Cancel{sid, std::string("user")}));
  if (auto s = co_await std::move(op); !s)
    log::warn(log_targets::svc_sessions, {{"error", s.error().display()}},
              "receive cancel: could not tell the peer over its control wire");
  if (ctx.session->listener) notify([&] { ctx.session->listener->on_transfer_cancelled(sid, false); });
  co_return true;
}

// The pass limit: one ticker for the whole loop, firing every kPassLimit
// until stopped, rather than a timer started for every wait.
struct PassTicker {
  async_runtime::Notify tick;
  std::atomic<bool> stopped{false};
};

// Runs detached, so it shares ownership of the clock and the ticker. It can outlive the loop by
// the rest of one sleep, since stopped is looked at only between sleeps.
asio::awaitable<void> run_ticker(std::shared_ptr<Clock> clock, std::shared_ptr<PassTicker> ticker) {
  while (!ticker->stopped.load()) {
    auto sleep = clock->sleep_for(kPassLimit);
    if (!co_await std::move(sleep)) co_return;
    ticker->tick.notify_all();
  }
}

// One ticket for each wake source, carried from the top of a pass to the wait at its bottom.
struct Tickets {
  async_runtime::Notify::Ticket line, verdict, tick;
};

// Until the next line or verdict is ready, or the next tick (true); false
// when the wait itself was cancelled. Nothing is lost when it ends early:
// the line stays with the reader, the verdict with the session.
asio::awaitable<bool> wait_line_or_verdict(ReceiveControlContext& ctx, LineReader& reader, PassTicker& ticker,
                                           Tickets tickets) {
  // The same wakeup is subscribed to all three sources, so the first to fire ends the wait. Which
  // one it was is not reported; the next pass looks at everything again.
  auto wake = std::make_shared<async_runtime::Wakeup>(co_await asio::this_coro::executor);
  reader.ready().subscribe(tickets.line, wake);
  ctx.session->verdicts.subscribe(tickets.verdict, wake);
  ticker.tick.subscribe(tickets.tick, wake);
  auto woken = wake->wait();
  co_return co_await std::move(woken);
}

// Since each pass flushes first and handles one line at most, verdicts are not held up behind a
// backlog. With one verdict and two lines waiting, the verdict goes out, the first line is
// handled, anything new is flushed, and then comes the second line.
asio::awaitable<Result<bool>> passes(ReceiveControlContext& ctx, const std::string& sid, LineReader& reader,
                                     PassTicker& ticker) {
  LoopState st;
  for (;;) {
    // Armed before the looks below, so what comes after them wakes the wait.
    const Tickets tickets{reader.ready().arm(), ctx.session->verdicts.arm(), ticker.tick.arm()};
    // Read before the flush: every verdict of a settled receive is queued by then.
    const bool done = settled(ctx);
    auto flush = flush_verifications(ctx.transport, *ctx.session);
    if (auto s = co_await std::move(flush); !s) co_return fail(s.error());
    // A link kept past the session never closes for its end: once the last
    // verdict is out, the link's later lines are its listener's again, and
    // none is read here any more (the sender's next session may start on it
    // at once). A LAN or relay wire is still read until the sender closes it.
    if (done && !st.released) {
      // Guards both calls below, so the links are handed back and on_settled runs at most once in
      // a loop.
      st.released = true;
      ctx.transport->release_kept_links();
      if (ctx.on_settled) ctx.on_settled();
    }
    if (done && ctx.transport->kept_past_session()) {
      log::debug(log_targets::svc_sessions, {{"session", sid.substr(0, 8)}},
                 "receive settled over a kept link — its later lines go back to the link's listener");
      co_return true;
    }

    // A block fails only when the limit passes without growth. With a mark of 4096, an offset
    // still at 4096 ends the session, while 8192 becomes the new mark and restarts the clock. On a
    // silent wire it is the tick that brings the loop back here.
    if (st.blocked_reason && st.stall_start_ms &&
        ctx.clock->monotonic_ms() - *st.stall_start_ms >= std::chrono::milliseconds(kStallLimit).count()) {
      const std::uint64_t now_offset = committed_offset(ctx);
      if (now_offset <= st.stall_offset) {
        const std::string reason = *std::exchange(st.blocked_reason, std::nullopt);
        PnError e = session_err(K::Transport, std::string(kStallPrefix) + reason);
        if (ctx.session->listener) notify([&] { ctx.session->listener->on_session_failed(sid, e); });
        // True, although the transfer failed: the page has just been told, and false would let
        // run_receive_control report a second failure.
        co_return true;
      }
      st.stall_offset = now_offset;
      st.stall_start_ms = ctx.clock->monotonic_ms();
    }

    // Looked at before the reader, so a cancel does not wait behind queued lines. The wait below
    // does not subscribe to this flag itself; the next tick is what brings a sleeping loop here at
    // the latest.
    if (ctx.session->local_cancel.load() != 0) {
      auto cancel = local_cancel(ctx, sid);
      co_return co_await std::move(cancel);
    }

    // Does not wait for a line. When there is none, the pass sleeps and starts over with fresh
    // tickets.
    std::optional<Result<ControlMessage>> taken = reader.take();
    if (!taken) {
      auto wait = wait_line_or_verdict(ctx, reader, ticker, tickets);
      if (!co_await std::move(wait)) co_return fail(PnError::cancelled());
      continue;
    }
    Result<ControlMessage> got = std::move(*taken);
    if (!got) {
      // Only a Transport error is treated as the wire closing; any other kind becomes the loop's
      // result at once, without a last flush.
      if (got.error().kind() != ErrorKind::Transport) co_return fail(got.error());
      if (!settled(ctx))
        log::info(log_targets::svc_sessions, "receive control wire closed mid-session; flushing verifications");
      // Verdicts queued since the flush at the top of this pass get one more try; if that send
      // fails, its error is the result.
      auto last = flush_verifications(ctx.transport, *ctx.session);
      if (auto s = co_await std::move(last); !s) co_return fail(s.error());
      // Read again after the flush, because the last file may have settled meanwhile, and false
      // can make the caller report a failure.
      co_return settled(ctx);
    }
    auto handling = handle(ctx, st, sid, std::move(*got));
    auto step = co_await std::move(handling);
    if (!step) co_return fail(step.error());
    if (*step == Step::Finished) co_return true;
  }
}

}  // namespace

// The page gets one of a fixed set of words and never the peer's own text: "wifi-off" stays as it
// is, an empty reason becomes "peer-paused" and "battery" becomes "unrecognised".
std::string map_blocked_reason(std::string_view reason) {
  static constexpr std::string_view kKnown[] = {"wifi-off", "bluetooth-off", "internet-off",
                                                "peer-away", "peer-paused", "radio-stuck"};
  if (reason.empty()) return "peer-paused";
  for (auto k : kKnown)
    if (reason == k) return std::string(k);
  return "unrecognised";
}

// A proof that does not check out is still answered, with ok false, rather than dropped.
control::ProbeAck build_probe_ack(const crypto::SecretKey32& session_key, std::string_view session_id,
                                  std::string_view nonce, std::string_view proof) {
  auto a = crypto::probe::answer(session_key, session_id, nonce, proof);
  return control::ProbeAck{std::string(session_id), a.ok, std::move(a.ack_proof)};
}

// Only tells the page; no session state changes here.
void report_path_decision_timeout(IncomingSessionListener& listener, const std::string& session_id) {
  PnError e(ErrorKind::PathDecisionTimedOut, "nobody settled which path to take within 120s");
  notify([&] { listener.on_session_failed(session_id, e); });
}

// Takes each map whole under its lock and sends with the lock released, so verdicts can be queued
// during a send and go out with the next flush. Successes go before failures, each in key order.
asio::awaitable<Status> flush_verifications(ControlTransportHandle transport, ReceiveSessionRecord& session) {
  const std::string sid = encoding::to_hex(session.session_id);
  std::map<std::string, std::string> done = std::exchange(*session.completed.lock(), {});
  for (auto it = done.begin(); it != done.end(); ++it) {
    auto op = send_boxed(transport, ControlMessage(control::FileVerified{sid, it->first}));
    auto s = co_await std::move(op);
    if (!s) {
      // Kept for the next flush, so a saved file is still confirmed.
      auto back = session.completed.lock();
      // The range starts at the entry whose send failed. With a, b and c queued and b failing, b
      // and c go back and a is not sent twice. insert leaves an entry queued meanwhile under the
      // same key as it is.
      back->insert(it, done.end());
      co_return fail(s.error());
    }
  }
  // Reached only once the successes taken above are out; an error there leaves this map untouched
  // for the next flush.
  std::map<std::string, std::string> failed = std::exchange(*session.failed.lock(), {});
  for (auto it = failed.begin(); it != failed.end(); ++it) {
    auto op = send_boxed(transport, ControlMessage(control::FileFailed{sid, it->first, it->second}));
    auto s = co_await std::move(op);
    if (!s) {
      auto back = session.failed.lock();
      back->insert(it, failed.end());
      co_return fail(s.error());
    }
  }
  co_return Status{};
}

// The context is taken by value: this frame owns it while passes and the coroutines below it
// borrow it by reference.
asio::awaitable<Result<bool>> run_receive_control(ReceiveControlContext ctx) {
  const std::string sid = encoding::to_hex(ctx.session->session_id);
  // The loop's only reader of the wire, for as long as the loop runs.
  auto ex = co_await asio::this_coro::executor;
  auto reader = LineReader::start(ctx.transport, ex);
  auto ticker = std::make_shared<PassTicker>();
  asio::co_spawn(ex, run_ticker(ctx.clock, ticker), asio::detached);
  // Stops the reader and the ticker on every way out, an exception included. Declared after both
  // pointers, it is destroyed while they still hold their objects.
  struct Stop {
    LineReader& reader;
    PassTicker& ticker;
    ~Stop() {
      reader.stop();
      ticker.stopped.store(true);
    }
  } stop{*reader, *ticker};
  auto run = passes(ctx, sid, *reader, *ticker);
  Result<bool> result = co_await std::move(run);
  const bool finished = result && *result;
  // Reports a receive that ended with files open and that nobody has reported yet. A closed wire
  // carries no error of its own, so one is made for it; a failed loop passes its own on. Without a
  // history nothing is reported here.
  if (!finished && ctx.history && !ctx.history->is_settled() && ctx.history->has_files()) {
    PnError e = result ? session_err(K::Transport, std::string(kSenderStopped)) : result.error();
    log::warn(log_targets::svc_sessions, {{"session", sid.substr(0, 8)}, {"error", e.display()}},
              "receive ended with files still in flight — reporting the terminal");
    if (ctx.session->listener) notify([&] { ctx.session->listener->on_session_failed(sid, e); });
  }
  // A retry that took the session over keeps its negotiation.
  if (ctx.guidance && !(ctx.history && ctx.history->superseded())) ctx.guidance->end_negotiation(sid, finished);
  co_return result;
}

}  // namespace pn::sessions::control_loop

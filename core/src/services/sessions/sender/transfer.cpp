#include "services/sessions/sender/transfer.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>
#include <variant>

#include "domain/crypto/encoding.hpp"
#include "domain/session_error.hpp"
#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "platform/async_runtime/safe_runtime.hpp"
#include "services/sessions/receiver/rate_window.hpp"
#include "services/sessions/sender/blocked.hpp"
#include "services/sessions/sender/committed.hpp"
#include "services/sessions/sender/file_run.hpp"
#include "services/sessions/sender/recv_deadline.hpp"
#include "services/sessions/sender/unknown.hpp"
#include "services/sessions/sender/upload_error.hpp"
#include "services/sessions/wake_within.hpp"

namespace pn::sessions {

namespace {

// How often the receiver is asked for its committed position while blocks
// stream, and how long its answer may take on a link the blocks fill.
constexpr std::int64_t kLiveProgressMs = 500;
constexpr std::int64_t kLiveAnswerMs = 2'000;
// Sealed bytes a data channel's stream may carry past the receiver's
// committed position (three blocks of the largest size), and how long the
// receiver may commit nothing before the stream counts as stalled.
constexpr std::uint64_t kInFlightWindow = 3ull * 4'194'304;
constexpr std::int64_t kInFlightStallMs = 60'000;
constexpr std::int64_t kInFlightAskGapMs = 20;

// A streamed upload's body: the frames from the position the stream began,
// pulled one by one as the endpoint writes them. The session's cancel and
// the user's pause stop it; a source that fails its checks stops it and is
// kept, so the file fails with the source's own error rather than healing.
class LoopChunkSource final : public ChunkSource {
 public:
  LoopChunkSource(FileRun& run, std::uint64_t start) : run_(run), start_(start) {}

  boost::asio::awaitable<DataResult<std::optional<std::span<const std::uint8_t>>>> chunk(
      std::uint64_t k) override {
    using Out = std::optional<std::span<const std::uint8_t>>;
    const std::uint64_t block = start_ + k;
    if (block >= run_.count) co_return Out{};
    if (k > 0) {
      run_.tell([&](TransferEventListener& l) { l.on_bytes_sent(run_.sid, run_.fid, run_.sealed[block]); });
      // The first frame went out over this path: a blocked state is over.
      if (k == 1) co_await leave_blocked(run_, run_.sealed[start_]);
    }
    if (!run_.session->check_not_cancelled()) co_return std::unexpected(DataEndpointError::transport("send cancelled"));
    if (run_.session->is_paused())
      co_return std::unexpected(DataEndpointError::transport("send paused by the user"));
    if (run_.lane == kLaneServerP2p && run_.control)
      if (auto within = co_await within_window(block); !within) co_return std::unexpected(within.error());
    auto framed = co_await run_.frames->frame(block);
    if (!framed) {
      source_error = framed.error();
      co_return std::unexpected(DataEndpointError::transport(framed.error().display()));
    }
    co_return Out(*framed);
  }

  std::optional<PnError> source_error;

 private:
  // A data channel takes what it is given, and the receiving stack queues
  // every message it took for its reader without bound: a receiver slower
  // than the path holds the difference in memory. So a block goes out only while what is sent past
  // the receiver's committed position stays within the window; the watch is
  // asked at once for a newer position, and a receiver that commits nothing
  // for the stall limit fails the stream.
  boost::asio::awaitable<DataStatus> within_window(std::uint64_t block) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto& clock = run_.session->clock();
    std::uint64_t last = 0;
    std::int64_t moved_at = clock.monotonic_ms();
    std::int64_t asked_at = moved_at - kInFlightAskGapMs;
    for (;;) {
      const auto ticket = run_.committed_moved->arm();
      // Without a watch no answer can come: the stream goes on unbounded
      // rather than stalling on a position nobody asks for.
      if (!run_.watching) co_return DataStatus{};
      const auto at = run_.session->last_committed(run_.fid);
      const std::uint64_t committed = at ? at->sealed_offset : 0;
      if (run_.sealed[block] <= committed + kInFlightWindow) co_return DataStatus{};
      const std::int64_t now = clock.monotonic_ms();
      if (committed > last) {
        last = committed;
        moved_at = now;
      } else if (now - moved_at > kInFlightStallMs) {
        co_return std::unexpected(DataEndpointError::transport(
            fmt::format("the receiver committed nothing past {} in {}s", committed, kInFlightStallMs / 1000)));
      }
      // An answer that moved nothing is not asked again at once: a block
      // commits in one piece, after it all arrived.
      std::int64_t wait_ms = kLiveAnswerMs;
      if (now - asked_at >= kInFlightAskGapMs) {
        asked_at = now;
        run_.ask_wanted = true;
        run_.ask_now->notify_all();
      } else {
        wait_ms = kInFlightAskGapMs - (now - asked_at);
      }
      auto moved = run_.committed_moved->wait(ticket) || clock.sleep_for(std::chrono::milliseconds{wait_ms});
      auto first = co_await std::move(moved);
      if ((first.index() == 0 && !std::get<0>(first)) || (first.index() == 1 && !std::get<1>(first)))
        co_return std::unexpected(DataEndpointError::transport("send cancelled"));
    }
  }

  FileRun& run_;
  std::uint64_t start_;
};

using namespace boost::asio::experimental::awaitable_operators;
// Lines read for a cancel behind an upload's refusal, at most.
constexpr int kMaxLinesBeforeRefusal = 64;

// Reports each block newly committed up to `p` and notes the point.
void report_committed(FileRun& run, const control::Progress& p) {
  auto& clock = run.session->clock();
  const std::uint64_t size = run.file.desc.size;
  const std::uint64_t block = run.file.desc.block_size;
  for (std::uint64_t i = run.last_reported + 1; i <= p.committed_block_index; ++i) {
    const std::uint64_t done = i == p.committed_block_index ? p.committed_offset : std::min(size, i * block);
    TransferProgress tp{run.sid, run.fid, size, done, run.rate.sample(clock.unix_now_ms(), done),
                        p.committed_sealed_offset, i};
    run.tell([&](TransferEventListener& l) { l.on_progress(tp); });
  }
  run.last_reported = std::max(run.last_reported, p.committed_block_index);
  run.session->fields().lock()->file_offset = p.committed_offset;
  run.session->note_committed(run.fid,
                              {p.committed_offset, p.committed_sealed_offset, p.committed_block_index});
}

// One line the peer sent during the file: its cancel ends the session (the
// error), this file's progress is reported, and its file-verified or
// file-failed is kept for the completion phase.
Status take_peer_line(FileRun& run, const ControlMessage& m) {
  if (auto ok = run.session->apply_peer_message(m); !ok) return ok;
  if (const auto* p = m.get_if<control::Progress>(); p && p->file_id == run.fid) {
    run.asked = false;
    report_committed(run, *p);
    run.committed_moved->notify_all();
  } else if (const auto* v = m.get_if<control::FileVerified>(); v && v->file_id == run.fid) {
    run.verified_early = true;
  } else if (const auto* f = m.get_if<control::FileFailed>(); f && f->file_id == run.fid) {
    run.failure_early = f->reason;
  }
  return Status{};
}

// The wire while blocks stream: every half second a progress-query, and
// each line the peer sends read until its answer came, so its cancel is
// heard within a block. Between queries only a timer waits: a receive is
// never cut short here, so no line is lost to a cancelled read. Ends once
// the upload ended (`wake` expired) and the last answer is in or late, or
// when the peer cancelled or the wire broke (the upload notices those
// itself).
boost::asio::awaitable<void> watch(FileRun& run, const bool& done, boost::asio::steady_timer& wake) {
  auto& clock = run.session->clock();
  if (run.next_ask == 0) run.next_ask = clock.monotonic_ms() + kLiveProgressMs;
  while (!done) {
    const auto asked_now = run.ask_now->arm();
    if (!run.ask_wanted) {
      auto timer = clock.sleep_until(run.next_ask);
      auto woken = wake.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      auto hurried = run.ask_now->wait(asked_now);
      auto race = std::move(timer) || std::move(woken) || std::move(hurried);
      auto first = co_await std::move(race);
      if (first.index() == 1 || done) co_return;
      if (first.index() == 0 && !std::get<0>(first)) co_return;
      if (first.index() == 2 && !std::get<2>(first)) co_return;
    }
    run.ask_wanted = false;
    run.next_ask = clock.monotonic_ms() + kLiveProgressMs;
    ControlMessage query(control::ProgressQuery{run.sid, run.fid});
    if (auto sent = co_await run.control->send(query); !sent) co_return;
    run.asked = true;
    std::int64_t deadline = clock.monotonic_ms() + kLiveAnswerMs;
    while (run.asked) {
      auto got = co_await recv_until(clock, run.control, deadline);
      if (!got) co_return;
      if (!*got) {
        // On a data channel a late answer keeps the watch, and with it the
        // stream's window: a receiver too busy to answer is the one the
        // window is for. Other lanes have no window and stop watching, as
        // they always did; once the upload ended no answer is waited for.
        if (done || run.lane != kLaneServerP2p) co_return;
        deadline = clock.monotonic_ms() + kLiveAnswerMs;
        continue;
      }
      if (!take_peer_line(run, **got)) co_return;
    }
  }
}

// An upload of a single small block goes out unwatched: a cancel is still
// heard within a block, and the watch's timers and tasks would cost more
// than the upload itself.
constexpr std::uint64_t kUnwatchedBytes = 256 * 1024;

// Runs `upload` while the wire is watched; `blocks` are the file's blocks
// still to go, `bytes` what this upload carries.
boost::asio::awaitable<DataStatus> watched(FileRun& run, boost::asio::awaitable<DataStatus> upload,
                                           std::uint64_t blocks, std::uint64_t bytes) {
  if (!run.control || (blocks <= 1 && bytes <= kUnwatchedBytes)) co_return co_await std::move(upload);
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer wake(ex, boost::asio::steady_timer::time_point::max());
  bool done = false;
  auto body = [](boost::asio::awaitable<DataStatus> upload, bool& done, boost::asio::steady_timer& wake)
      -> boost::asio::awaitable<DataStatus> {
    DataStatus r = co_await std::move(upload);
    done = true;
    // Expired rather than cancelled: a watch that starts its wait after
    // this still wakes at once.
    wake.expires_at(boost::asio::steady_timer::time_point::min());
    co_return r;
  };
  // A watch that ends early (the wire broke) frees the stream from its
  // window.
  auto watching = [](FileRun& run, const bool& done, boost::asio::steady_timer& wake) -> boost::asio::awaitable<void> {
    co_await watch(run, done, wake);
    run.watching = false;
    run.committed_moved->notify_all();
  };
  run.watching = true;
  auto both = body(std::move(upload), done, wake) && watching(run, done, wake);
  DataStatus sent = co_await std::move(both);
  // An answer that did not come in time is not waited for again; it may
  // still arrive.
  run.late_answer = run.asked;
  run.asked = false;
  co_return sent;
}

// A receiver whose user cancelled sends its cancel on the control wire and
// then refuses the upload in flight, and the refusal may come in first while
// the watch only waits for its timer. Before a refusal ends the file, the
// peer's lines are read up to the answer of a fresh query (the wire keeps
// their order), so that cancel ends the session as the peer's and is not
// reported as a failure. Nothing heard in time leaves the refusal standing.
boost::asio::awaitable<Status> heard_before_refusal(FileRun& run) {
  if (!run.control) co_return Status{};
  auto& clock = run.session->clock();
  int answers = run.late_answer ? 2 : 1;
  run.late_answer = false;
  ControlMessage query(control::ProgressQuery{run.sid, run.fid});
  // A wire that takes no query may still hold lines the peer sent.
  if (auto sent = co_await run.control->send(query); !sent) answers = 0;
  const std::int64_t deadline = clock.monotonic_ms() + kLiveAnswerMs;
  for (int lines = 0; lines < kMaxLinesBeforeRefusal; ++lines) {
    auto got = co_await recv_until(clock, run.control, deadline);
    if (!got || !*got) co_return Status{};
    if (auto ok = take_peer_line(run, **got); !ok) co_return ok;
    if (const auto* p = (*got)->get_if<control::Progress>(); p && p->file_id == run.fid && --answers <= 0) break;
  }
  co_return Status{};
}

void restored(FileRun& run, std::uint64_t sealed_offset) {
  run.tell([&](TransferEventListener& l) { l.on_path_restored(run.sid, run.fid, sealed_offset); });
}

boost::asio::awaitable<Status> hold_paused(FileRun& run) {
  auto& session = *run.session;
  ControlMessage pause(control::Pause{run.sid});
  (void)co_await run.control->send(pause);
  log::info(log_targets::svc_sessions, {{"session", run.sid.substr(0, 8)}},
            "transfer paused by this device's user — holding the committed offset");
  // Where the receiver stands while paused, for the committed-offset command.
  if (auto held = co_await await_committed_offset(run.control, run.session, run.fid); !held) {
    if (auto ok = session.check_not_cancelled(); !ok) co_return ok;
  }
  for (;;) {
    // Armed before the look, so a resume or an end after it wakes the wait.
    const auto ticket = session.state_changes().arm();
    if (auto ok = session.check_not_cancelled(); !ok) co_return ok;
    if (!session.is_paused()) break;
    auto wake = std::make_shared<async_runtime::Wakeup>(co_await boost::asio::this_coro::executor);
    session.state_changes().subscribe(ticket, wake);
    auto changed = wait_woken_within(session.clock_handle(), wake, std::chrono::milliseconds{kPausePollMs});
    if (!co_await std::move(changed)) co_return fail(PnError::cancelled());
  }
  if (auto ok = session.check_not_cancelled(); !ok) co_return ok;
  ControlMessage resume(control::Resume{run.sid});
  (void)co_await run.control->send(resume);
  session.set_state(SendState::Running);
  // Resumed at what the receiver holds: a stream the pause stopped left the
  // loop's own position where that stream began.
  auto committed = co_await await_committed_offset(run.control, run.session, run.fid);
  if (!committed) co_return fail(committed.error());
  run.next = std::min(run.count, committed->block_index);
  const std::uint64_t at = run.sealed[run.next];
  run.tell([&](TransferEventListener& l) { l.on_transfer_resumed(run.sid, at); });
  co_return Status{};
}

// The receiver may still be ingesting what an abandoned path had carried
// when the committed offset was asked: its position moved on past the
// answer ("non-boundary-offset"), or the old body still holds the file's
// stream ("stream-in-flight"). Neither is a fault of the data.
enum class Unsettled : std::uint8_t { No, Moved, StillStreaming };

Unsettled unsettled_by(const DataEndpointError& e) {
  if (e.kind == DataEndpointError::Kind::NonBoundaryOffset) return Unsettled::Moved;
  if (e.kind == DataEndpointError::Kind::HttpStatus && e.status == 409 &&
      e.text.find("stream-in-flight") != std::string::npos)
    return Unsettled::StillStreaming;
  return Unsettled::No;
}

// Asks where the receiver stands now and goes on from there; false when the
// refusal stands (the receiver is where the upload began).
boost::asio::awaitable<Result<bool>> resettle(FileRun& run, Unsettled why, std::uint64_t start) {
  if (why == Unsettled::StillStreaming)
    co_await run.session->clock().sleep_for(std::chrono::milliseconds{kStreamSettleMs});
  if (auto ok = run.session->check_not_cancelled(); !ok) co_return fail(ok.error());
  auto committed = co_await await_committed_offset(run.control, run.session, run.fid);
  if (!committed) co_return fail(committed.error());
  const std::uint64_t at = std::min(run.count, committed->block_index);
  if (why == Unsettled::Moved && at == start) co_return false;
  log::info(log_targets::svc_sessions,
            {{"session", run.sid.substr(0, 8)},
             {"from", std::to_string(run.sealed[start])},
             {"to", std::to_string(committed->sealed_offset)}},
            "the receiver was still taking in the previous path's frames; going on from its committed offset");
  run.next = at;
  co_return true;
}

// Blocks sent until the last one went through, or the error that ends the file.
boost::asio::awaitable<Status> send_blocks(FileRun& run) {
  auto& session = *run.session;
  while (run.next < run.count) {
    if (auto ok = session.check_not_cancelled(); !ok) co_return ok;
    if (session.is_paused()) {
      if (auto ok = co_await hold_paused(run); !ok) co_return ok;
      continue;
    }
    if (auto link = co_await run.supervisor->upgrade_check(run.session, run.fid, run.lane)) {
      run.install(*link);
      restored(run, link->committed.sealed_offset);
      continue;
    }
    bool replan = false;
    {
      auto f = session.fields().lock();
      // Not before the first block of a longer file: a path that carried
      // nothing yet is not worth re-planning.
      if (f->blocked_mark && (run.next > 0 || run.count == 1)) {
        f->blocked_mark = false;
        replan = true;
      }
    }
    if (replan) {
      session.set_state(SendState::Blocked);
      auto link = co_await run.supervisor->supervise(run.session, run.fid);
      if (!link) co_return fail(link.error());
      run.install(*link);
      session.set_state(SendState::Running);
      restored(run, link->committed.sealed_offset);
      continue;
    }

    const std::uint64_t start = run.next;
    const bool mark_now = session.fields().lock()->blocked_mark;
    DataStatus sent;
    if (run.streams && !mark_now) {
      LoopChunkSource source(run, start);
      auto upload = run.endpoint->upload_stream(run.session_id, run.file_id, run.token, run.sealed[start],
                                                run.sealed[run.count] - run.sealed[start], source);
      sent = co_await watched(run, std::move(upload), run.count - start, run.sealed[run.count] - run.sealed[start]);
      if (!sent && source.source_error) co_return fail(*source.source_error);
      if (sent) run.next = run.count;
    } else {
      auto frame = co_await run.frames->frame(start);
      if (!frame) co_return fail(frame.error());
      auto upload = run.endpoint->upload(run.session_id, run.file_id, run.token, run.sealed[start], *frame);
      sent = co_await watched(run, std::move(upload), run.count - start, frame->size());
      if (sent) run.next = start + 1;
    }

    if (sent) {
      run.tell([&](TransferEventListener& l) { l.on_bytes_sent(run.sid, run.fid, run.sealed[run.next]); });
      {
        auto f = session.fields().lock();
        f->file_offset = std::min<std::uint64_t>(run.file.desc.size,
                                                 static_cast<std::uint64_t>(run.file.desc.block_size) * run.next);
      }
      run.consecutive_failures = 0;
      co_await leave_blocked(run, run.sealed[start]);
      continue;
    }

    const DataEndpointError error = sent.error();
    if (auto ok = session.check_not_cancelled(); !ok) co_return ok;
    if (session.is_paused()) continue;
    if (session.fields().lock()->blocked_mark) continue;
    ++run.consecutive_failures;
    if (error.kind == DataEndpointError::Kind::TransportFailed && run.consecutive_failures <= run.heal_allowance) {
      log::info(log_targets::svc_sessions, {{"session", run.sid.substr(0, 8)}, {"error", error.display()}},
                "the data path failed mid-file; looking for another one");
      run.tell([&](TransferEventListener& l) { l.on_path_dropped(run.sid, run.fid); });
      session.set_state(SendState::Blocked);
      auto link = co_await run.supervisor->supervise(run.session, run.fid);
      if (link) {
        session.set_state(SendState::Running);
        run.install(*link);
        restored(run, link->committed.sealed_offset);
        continue;
      }
      if (auto waited = co_await wait_while_blocked(run); !waited) co_return waited;
      continue;
    }
    if (const Unsettled why = unsettled_by(error); why != Unsettled::No && run.consecutive_failures <= run.heal_allowance) {
      auto moved = co_await resettle(run, why, start);
      if (!moved) co_return fail(run.failed(moved.error()));
      if (*moved) continue;
    }
    if (auto ok = co_await heard_before_refusal(run); !ok) co_return ok;
    co_return fail(run.failed(from_upload_error(error)));
  }
  co_return Status{};
}

struct Delivery {
  std::int64_t progress_deadline = 0;
  std::optional<std::int64_t> budget;
};

// Unconfirmed delivery: resolved opens a new progress window, else the file fails.
boost::asio::awaitable<Status> unresolved(FileRun& run, Delivery& d, PnError cause) {
  auto resolved = co_await await_delivery_resolution(d.budget, run.session, std::move(cause));
  if (!resolved) co_return fail(run.failed(resolved.error()));
  d.progress_deadline = run.session->clock().monotonic_ms() + kProgressWindowMs;
  co_return Status{};
}

void finish(FileRun& run) {
  const std::uint64_t size = run.file.desc.size;
  if (run.last_reported < run.count) {
    TransferProgress p{run.sid, run.fid, size, size, run.rate.sample(run.session->clock().unix_now_ms(), size),
                       run.sealed[run.count], run.count};
    run.tell([&](TransferEventListener& l) { l.on_progress(p); });
  }
  run.tell([&](TransferEventListener& l) { l.on_file_completed(run.sid, run.fid); });
}

PnError file_failed(FileRun& run, const std::string& reason) {
  return run.failed(PnError(ErrorKind::TransferVerificationFailed, reason));
}

boost::asio::awaitable<Status> confirm_delivery(FileRun& run) {
  auto& session = *run.session;
  auto& clock = session.clock();
  Delivery d;
  d.progress_deadline = clock.monotonic_ms() + kProgressWindowMs;
  for (;;) {
    // The verdict the live watch already heard.
    if (run.failure_early) co_return fail(file_failed(run, *run.failure_early));
    if (run.verified_early) {
      finish(run);
      co_return Status{};
    }
    ControlMessage query(control::ProgressQuery{run.sid, run.fid});
    if (auto sent = co_await run.control->send(query); !sent) {
      if (auto ok = co_await unresolved(run, d, sent.error()); !ok) co_return ok;
      continue;
    }
    bool verified = false;
    std::optional<std::string> failure;
    bool again = false;
    for (;;) {
      const std::int64_t answer = run.control->is_lan() ? kProgressAnswerMs : kRelayedProgressAnswerMs;
      auto got = co_await recv_until(clock, run.control, std::min(clock.monotonic_ms() + answer, d.progress_deadline));
      if (!got) {
        if (auto ok = co_await unresolved(run, d, got.error()); !ok) co_return ok;
        again = true;
        break;
      }
      if (!*got) co_return fail(run.failed(session_failure_text("control timeout waiting progress")));
      const ControlMessage& m = **got;
      if (auto ok = session.apply_peer_message(m); !ok) co_return ok;
      if (const auto* p = m.get_if<control::Progress>(); p && p->file_id == run.fid) {
        report_committed(run, *p);
        break;
      }
      if (const auto* v = m.get_if<control::FileVerified>(); v && v->file_id == run.fid) {
        verified = true;
        break;
      }
      if (const auto* f = m.get_if<control::FileFailed>(); f && f->file_id == run.fid) {
        failure = f->reason;
        break;
      }
    }
    if (again) continue;
    if (failure) co_return fail(file_failed(run, *failure));
    if (verified) {
      finish(run);
      co_return Status{};
    }
    if (run.last_reported >= run.count) {
      // Every block is committed; the verification of the whole file follows.
      const std::int64_t deadline = clock.monotonic_ms() + kVerifiedWaitMs;
      std::optional<PnError> trouble;
      for (;;) {
        auto got = co_await recv_until(clock, run.control, deadline);
        if (!got) {
          trouble = got.error();
          break;
        }
        if (!*got) {
          trouble = session_failure_text("timeout waiting file-verified");
          break;
        }
        if (auto ok = session.apply_peer_message(**got); !ok) {
          trouble = ok.error();
          break;
        }
        if (const auto* v = (*got)->get_if<control::FileVerified>(); v && v->file_id == run.fid) {
          finish(run);
          co_return Status{};
        }
        if (const auto* f = (*got)->get_if<control::FileFailed>(); f && f->file_id == run.fid)
          co_return fail(file_failed(run, f->reason));
      }
      if (auto ok = co_await unresolved(run, d, std::move(*trouble)); !ok) co_return ok;
      continue;
    }
    if (clock.monotonic_ms() > d.progress_deadline) co_return fail(run.failed(session_failure_text("transfer timed out")));
  }
}

}  // namespace

boost::asio::awaitable<Status> send_file(std::shared_ptr<SenderSession> session, FileUpload upload) {
  FileRun run;
  run.session = session;
  run.file = std::move(upload.file);
  run.token = std::move(upload.token);
  run.upload_stream = upload.upload_stream;
  run.file_id = run.file.desc.file_id;
  run.fid = encoding::to_hex(run.file_id);
  run.sid = session->session_id_text();
  if (run.file.desc.block_size == 0)
    co_return fail(PnError::invalid_argument(
        fmt::format("file {} has block size 0: it cannot be cut into blocks", run.fid)));
  if (run.file.desc.block_hashes.empty())
    co_return fail(PnError::invalid_argument(fmt::format("file {} has no block hashes", run.fid)));

  std::shared_ptr<RungFactory> rung_service;
  std::string peer_tls_fp;
  PeerAddr peer_addr;
  crypto::SecretKey32 session_key;
  {
    auto f = session->fields().lock();
    run.sink = f->sink;
    run.endpoint = f->uploader;
    run.control = f->control;
    run.supervisor = f->supervisor;
    run.session_id = f->session_id;
    rung_service = f->rung_service;
    peer_tls_fp = f->peer_tls_fp;
    peer_addr = f->peer_addr;
    session_key = f->session_key;
  }
  // The file key lives in the pipeline's sources and is zeroed with them.
  const crypto::SecretKey32 file_key = transfer::derive_file_key(session_key, run.file_id);
  // A data channel's rate needs one frame prepared ahead, not two.
  const bool over_data_channel = run.endpoint && run.endpoint->path_class() == "server-p2p";
  auto frames = BlockPipeline::open(run.file, run.session_id, file_key, session->runtime(),
                                    over_data_channel ? BlockPipeline::kSlowPathDepth : BlockPipeline::kDepth);
  if (!frames) co_return fail(frames.error());
  run.frames = std::move(*frames);
  run.count = run.frames->block_count();
  run.sealed = transfer::sealed_block_offsets(run.file.desc);
  run.streams = run.upload_stream && run.endpoint && run.endpoint->supports_stream();

  if (!run.supervisor) {
    if (rung_service) {
      run.supervisor = DataSupervisor::attach(nullptr, *rung_service, peer_tls_fp, peer_addr);
    } else {
      run.supervisor = std::make_shared<DataSupervisor>();
    }
  }
  run.lane = over_data_channel ? kLaneServerP2p : run.supervisor->current_class().value_or(kLaneLanDirect);
  run.supervisor->set_class(run.lane);
  session->set_data_lane(run.lane);
  run.heal_allowance = run.supervisor->heal_allowance();
  if (run.endpoint) run.supervisor->adopt_live(run.endpoint);

  auto committed = co_await await_committed_offset(run.control, session, run.fid);
  if (!committed) co_return fail(run.failed(committed.error()));
  run.next = std::min(run.count, committed->block_index);
  if (run.next > 0) restored(run, committed->sealed_offset);
  if (!run.endpoint) co_return fail(run.failed(PnError::transport("no data endpoint")));

  Status result = co_await send_blocks(run);
  if (result) result = co_await confirm_delivery(run);
  co_await run.frames->drain();
  // The next file goes on over the endpoint this one ended on.
  session->fields().lock()->uploader = run.endpoint;
  co_return result;
}

boost::asio::awaitable<Status> start_transfer(std::vector<OutgoingFile> manifest,
                                              std::shared_ptr<SenderSession> session) {
  auto body = [](std::vector<OutgoingFile> manifest, std::shared_ptr<SenderSession> session)
      -> boost::asio::awaitable<Status> {
    if (manifest.empty())
      co_return fail(PnError::from_session_error(SessionError::of(
          SessionError::Kind::InvalidArgument, "start_transfer called with an empty file manifest")));
    std::shared_ptr<DataEndpoint> uploader;
    Id16 session_id{};
    SessionKeys64 keys;
    std::vector<FileMeta> descs;
    for (const auto& f : manifest) descs.push_back(f.desc);
    {
      auto f = session->fields().lock();
      f->files = descs;
      f->file_index = 0;
      f->block_size = manifest.front().desc.block_size;
      uploader = f->uploader;
      session_id = f->session_id;
      std::memcpy(keys.data(), f->eph_pub.data(), 32);
      std::memcpy(keys.data() + 32, f->session_key.data(), 32);
    }
    if (!uploader) co_return fail(PnError::transport("no data endpoint"));
    auto prepared = co_await uploader->prepare(session_id, keys, descs);
    if (!prepared) {
      auto e = from_upload_error(prepared.error());
      session->report_failure(e);
      co_return fail(e);
    }
    for (std::size_t i = 0; i < manifest.size(); ++i) {
      if (session->state() == SendState::Ended)
        co_return fail(PnError::from_session_error(SessionError::of(SessionError::Kind::SendCancelled)));
      {
        auto f = session->fields().lock();
        f->file_index = i;
        f->block_size = manifest[i].desc.block_size;
        f->file_offset = 0;
      }
      auto token = prepared->tokens.find(encoding::to_hex(manifest[i].desc.file_id));
      if (token == prepared->tokens.end())
        co_return fail(PnError::from_session_error(SessionError::of(SessionError::Kind::NoUploadToken)));
      FileUpload upload{manifest[i], token->second, prepared->upload_stream};
      if (auto sent = co_await send_file(session, std::move(upload)); !sent) co_return fail(sent.error());
    }
    session->set_state(SendState::Completed);
    co_return Status{};
  };
  Status result = co_await body(std::move(manifest), session);
  // Every failure while the session is open reaches the sink, those the
  // file loop returns unreported (a source that changed) included.
  if (!result && !session->handed_over()) session->report_failure(result.error());
  std::shared_ptr<DataEndpoint> uploader;
  std::shared_ptr<DataSupervisor> supervisor;
  {
    auto f = session->fields().lock();
    uploader = f->uploader;
    supervisor = f->supervisor;
  }
  if (uploader) co_await uploader->close();
  if (supervisor) {
    if (auto live = supervisor->take_live_endpoint(); live && live != uploader) co_await live->close();
  }
  co_return result;
}

}  // namespace pn::sessions

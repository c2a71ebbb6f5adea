/*
 * Runs a receive to its end by polling in rounds. A round checks for rejection and local cancel,
 * sweeps the engine's progress to finalize complete files, tests for completion and the deadline,
 * then handles at most one control line. Files are found through the shared state that the request
 * handlers fill, and the loop's own state remembers which are dealt with. Progress and answered
 * control lines push the deadline out, so the budget limits silence and not the total duration.
 */
#include "services/nearby/recv/webrtc_completion.hpp"

#include <deque>
#include <map>
#include <set>

#include <fmt/format.h>

#include "domain/crypto/encoding.hpp"
#include "obs/log/log.hpp"
#include "platform/async_runtime/safe_runtime.hpp"
#include "services/sessions/receiver/control_loop.hpp"
#include "services/sessions/receiver/receive_sink.hpp"
#include "services/sessions/timeouts.hpp"
#include "transfer/download_names.hpp"

namespace pn::nearby::recv::webrtc::completion {

namespace {

namespace asio = boost::asio;
constexpr std::string_view kCompletionTarget = "pn::svc::nearby";

// Lives for one run of the loop. An id in done is settled in any way: saved, failed or malformed.
// It is not looked at again.
struct LoopState {
  std::int64_t deadline_ms = 0;
  std::deque<ControlMessage> unread;
  std::set<std::string> done;
  std::map<std::string, std::uint64_t> received_bytes;
  bool progress_seen = false;
  std::string sid;
};

template <class F>
void notify(F&& f) {
  // Listener callbacks run in the runtime's blocking section, and the caller goes on once the
  // callback has returned.
  async_runtime::run_blocking(std::forward<F>(f));
}

// Counts from now, not from the old deadline: with a 120 s budget, a call at 5000 ms sets it to
// 125000 ms.
void extend(const CompletionInputs& in, LoopState& st) { st.deadline_ms = in.clock->monotonic_ms() + in.budget.count(); }

std::optional<transfer::BlockProgress> progress_of(const CompletionInputs& in, const FileId16& file) {
  return async_runtime::run_blocking([&] { return in.engine->file_progress(file); });
}

// The send result is dropped on purpose: a file's outcome is already settled locally, and a broken
// wire shows up at the loop's next read.
asio::awaitable<void> send_quietly(const CompletionInputs& in, ControlMessage m) {
  auto op = send_boxed(in.transport, std::move(m));
  (void)co_await std::move(op);
}

void session_failed(const CompletionInputs& in, const std::string& sid, PnError e) {
  if (in.listener) notify([&] { in.listener->on_session_failed(sid, std::move(e)); });
}

// A file failed after its blocks arrived: history, listener and sender.
asio::awaitable<void> file_failed(const CompletionInputs& in, const LoopState& st, const std::string& file,
                                  const std::string& reason, std::string message) {
  if (in.shared->history) in.shared->history->mark_file_terminal(file, 0, reason);
  // The listener gets the longer message, while history and sender get the short reason. For an
  // unsuitable name, the message is the code followed by the offered name.
  session_failed(in, st.sid, PnError(ErrorKind::VerificationFailed, std::move(message)));
  auto op = send_quietly(in, ControlMessage(control::FileFailed{st.sid, file, reason}));
  co_await std::move(op);
}

// Checks the content first, then the name, then places the file. A failure at one of these steps
// is reported for this file alone and returns normally, so the sweep goes on with the others.
asio::awaitable<void> finalize_one(const CompletionInputs& in, const LoopState& st, const handlers::OfferedFile& f,
                                   const FileId16& id) {
  auto finalized = async_runtime::run_blocking([&] { return in.engine->finalize_file(id); });
  if (!finalized) {
    const std::string text = finalized.error().message();
    auto op = file_failed(in, st, f.file_id, text, text);
    co_await std::move(op);
    co_return;
  }
  // The name comes from the sender, so it is checked before it takes part in a path in the
  // download directory.
  auto safe = transfer::safe_file_name(f.file_name);
  if (!safe) {
    const std::string code(sessions::kUnsafeFileName);
    auto op = file_failed(in, st, f.file_id, code, code + ": " + f.file_name);
    co_await std::move(op);
    co_return;
  }
  // Starts as a failure, so a receive without a download store takes the same error path as a
  // failed move.
  Result<std::filesystem::path> saved = fail(ErrorKind::Internal, "no download store");
  if (in.host)
    saved = async_runtime::run_blocking([&] {
      return sessions::place_download(*in.host, in.download_dir, *finalized, *safe, in.clock->unix_now_ms());
    });
  if (!saved) {
    log::warn(kCompletionTarget, {{"file", f.file_id}, {"error", saved.error().display()}},
              "could not move a received file into the download directory; the file is reported failed");
    const std::string code(sessions::kCouldNotWriteDownload);
    auto op = file_failed(in, st, f.file_id, code, code);
    co_await std::move(op);
    co_return;
  }
  // History and listener learn of the file before the sender is told it is verified, so that
  // message is sent for files already in place.
  if (in.shared->history) in.shared->history->record_saved_file(f.file_id, *saved);
  if (in.listener) notify([&] { in.listener->on_file_saved(st.sid, f.file_id, *saved); });
  auto op = send_quietly(in, ControlMessage(control::FileVerified{st.sid, f.file_id}));
  co_await std::move(op);
}

// Step 4 of a round: progress of every open file, completed files finalized.
asio::awaitable<void> sweep(const CompletionInputs& in, LoopState& st) {
  for (const auto& f : handlers::snapshot_files(*in.shared)) {
    if (st.done.contains(f.file_id)) continue;
    auto id = encoding::from_hex_array<16>(f.file_id);
    // Sixteen bytes are 32 hex digits. A malformed id can never match an engine file, so it counts
    // as done; otherwise all_done could not become true.
    if (!id || f.file_id.size() != 32) {
      st.done.insert(f.file_id);
      continue;
    }
    auto p = progress_of(in, *id);
    // The engine has no progress for this file yet. It stays open and is tried again next round.
    if (!p) continue;
    // A file seen for the first time starts at 0, so bytes that were already committed count as
    // progress once. Afterwards only growth does: 4096 then 4096 again leaves the deadline alone.
    auto& seen = st.received_bytes[f.file_id];
    if (p->wire > seen) {
      seen = p->wire;
      st.progress_seen = true;
    }
    if (f.block_count != 0 && p->committed >= f.block_count) {
      // Marked before finalizing, so a file is finalized once even if that fails. With 3 block
      // hashes this happens when the committed count reaches 3.
      st.done.insert(f.file_id);
      st.progress_seen = true;
      auto op = finalize_one(in, st, f, *id);
      co_await std::move(op);
    }
  }
}

bool all_done(const CompletionInputs& in, const LoopState& st) {
  auto files = handlers::snapshot_files(*in.shared);
  // Nothing is registered until a prepare is taken, so an empty list means the receive has not
  // begun, not that it is complete.
  if (files.empty()) return false;
  for (const auto& f : files)
    if (!st.done.contains(f.file_id)) return false;
  return true;
}

// The cancel stands even if the peer cannot be told: a failed send is logged and the receive still
// ends as finished.
asio::awaitable<Result<bool>> local_cancel(const CompletionInputs& in, const LoopState& st) {
  if (in.shared->history) in.shared->history->set_cancelled(EndedBy::Local);
  auto op = send_boxed(in.transport, ControlMessage(control::Cancel{st.sid, std::string("user")}));
  if (auto s = co_await std::move(op); !s)
    log::warn(kCompletionTarget, {{"err", s.error().display()}},
              "webrtc receive cancel: could not tell the peer over its control wire");
  if (in.listener) notify([&] { in.listener->on_transfer_cancelled(st.sid, false); });
  co_return true;
}

enum class Step { Next, Finished };

// Handles one control line. An error from here ends the whole receive, Finished ends it normally,
// and Next lets the rounds go on.
asio::awaitable<Result<Step>> handle(const CompletionInputs& in, LoopState& st, ControlMessage msg) {
  if (const auto* p = msg.get_if<control::ProbeProof>()) {
    // Built from the session key and the values in the probe. Failing to send the answer is an
    // error, unlike the quiet per-file notices.
    auto ack = sessions::control_loop::build_probe_ack(in.session_key, p->session_id, p->nonce, p->proof);
    auto op = send_boxed(in.transport, ControlMessage(std::move(ack)));
    if (auto s = co_await std::move(op); !s) co_return fail(s.error());
    extend(in, st);
    co_return Step::Next;
  }
  if (const auto* q = msg.get_if<control::ProgressQuery>()) {
    control::Progress answer{st.sid, q->file_id, 0, 0, 0};
    // A malformed id is answered with zeros; the session goes on.
    if (auto file = encoding::from_hex_array<16>(q->file_id); file && q->file_id.size() == 32)
      if (auto p = progress_of(in, *file)) {
        answer.committed_offset = p->written;
        answer.committed_sealed_offset = p->wire;
        answer.committed_block_index = p->committed;
      }
    auto op = send_boxed(in.transport, ControlMessage(std::move(answer)));
    if (auto s = co_await std::move(op); !s) co_return fail(s.error());
    extend(in, st);
    co_return Step::Next;
  }
  // An offer for another session, or one that arrives when no reoffer callback is set, falls
  // through and is dropped.
  if (const auto* o = msg.get_if<control::WebrtcOffer>(); o && o->session_id == st.sid && in.reoffer) {
    auto answering = in.reoffer(*o);
    // Lines read during the answering go behind those already waiting, which keeps the order they
    // came off the wire.
    for (auto& line : co_await std::move(answering)) st.unread.push_back(std::move(line));
    // Setting the new channel up is the session moving.
    extend(in, st);
    co_return Step::Next;
  }
  if (const auto* c = msg.get_if<control::Cancel>()) {
    // A cancel that names another session must not end this one, and it does not extend the
    // deadline either.
    if (c->session_id != st.sid) {
      log::debug(kCompletionTarget, "cancel session_id mismatch — ignoring");
      co_return Step::Next;
    }
    if (in.shared->history) {
      in.shared->history->set_cancelled(EndedBy::Peer);
      // Runs only when there is a history, and only for a reason that parses to 1. A cancel
      // without a reason just ends the receive.
      if (c->reason && sessions::parse_cancel_reason(*c->reason) == 1 && in.end_quick_share) in.end_quick_share();
    }
    if (in.listener) notify([&] { in.listener->on_transfer_cancelled(st.sid, true); });
    co_return Step::Finished;
  }
  co_return Step::Next;  // every other kind is dropped
}

}  // namespace

asio::awaitable<Result<bool>> run_completion(CompletionInputs in) {
  LoopState st;
  st.sid = in.record ? encoding::to_hex(in.record->session_id) : std::string();
  for (auto& line : in.unread) st.unread.push_back(std::move(line));
  extend(in, st);
  for (;;) {
    // Set by the gated handler when the user declines. Tested ahead of everything else, so a
    // rejected session is neither swept nor timed out.
    if (in.shared->rejected.load()) co_return true;
    if (in.record && in.record->local_cancel.load() != 0) {
      auto cancel = local_cancel(in, st);
      co_return co_await std::move(cancel);
    }
    st.progress_seen = false;
    auto swept = sweep(in, st);
    co_await std::move(swept);
    // Extended before the deadline test below, so bytes that arrived during this round save a
    // receive that was about to expire.
    if (st.progress_seen) extend(in, st);
    // Comes before the deadline test, so a last file settled in this round counts as finished even
    // if the time has run out.
    if (all_done(in, st)) co_return true;

    if (in.clock->monotonic_ms() > st.deadline_ms) {
      auto files = handlers::snapshot_files(*in.shared);
      const std::size_t finalized = st.done.size();
      log::warn(kCompletionTarget,
                {{"deadline", fmt::format("{}s", in.budget.count() / 1000)},
                 {"finalized", std::to_string(finalized)},
                 {"total", std::to_string(files.size())}},
                "webrtc receive deadline expired — surfacing timeout failure (NOT success)");
      if (in.shared->history)
        for (const auto& f : files)
          if (!st.done.contains(f.file_id)) in.shared->history->mark_file_terminal(f.file_id, 0, std::string("timeout"));
      session_failed(in, st.sid,
                     PnError::transport(fmt::format("webrtc receive: deadline expired with {}/{} file(s) received",
                                                    finalized, files.size())));
      co_return fail(PnError::transport("webrtc receive: deadline expired before all files completed"));
    }

    if (!st.unread.empty()) {
      ControlMessage line = std::move(st.unread.front());
      st.unread.pop_front();
      auto handling = handle(in, st, std::move(line));
      auto step = co_await std::move(handling);
      if (!step) co_return fail(step.error());
      if (*step == Step::Finished) co_return true;
      // One waiting line per round: going back to the top lets cancel, rejection and progress be
      // checked between lines.
      continue;
    }
    auto recv = recv_boxed(in.transport);
    // Waits at most 50 ms for a line, because data arrives on another channel and must be swept
    // even while the control wire is quiet.
    auto timed = sessions::recv_control_with_timeout(*in.clock, std::move(recv), kRoundLimit);
    auto got = co_await std::move(timed);
    if (!got) {
      // Recognized by its message and tested before the error kind, so a quiet round is not taken
      // for a closed wire.
      if (got.error().message() == sessions::kRecvTimedOut) continue;
      if (got.error().kind() != ErrorKind::Transport) co_return fail(got.error());
      // A closed wire is a good end only if the history is settled. Without a history that cannot
      // be known, and the result is false.
      co_return in.shared->history ? in.shared->history->is_settled() : false;
    }
    auto handling = handle(in, st, std::move(*got));
    auto step = co_await std::move(handling);
    if (!step) co_return fail(step.error());
    if (*step == Step::Finished) co_return true;
  }
}

}  // namespace pn::nearby::recv::webrtc::completion

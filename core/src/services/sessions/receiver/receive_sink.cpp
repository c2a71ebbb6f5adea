/*
 * Turns the events of one receive session into saved files, history entries and listener calls. A
 * completed file goes through a name check, then a choice of destination, then the move. Its
 * result is written to the record's `completed` or `failed` map, then to the history, and
 * `verdicts` is notified after both. Files claimed by the interceptor have their outcome sent
 * there, the others to the listener. History, interceptor and listener may each be null, and the
 * steps that need them are then skipped. The placement functions at namespace level hold no state
 * and work on the storage backend they are given.
 */
#include "services/sessions/receiver/receive_sink.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "domain/crypto/encoding.hpp"
#include "obs/log/log.hpp"
#include "platform/async_runtime/safe_runtime.hpp"
#include "transfer/download_names.hpp"

namespace pn::sessions {

namespace {

constexpr std::string_view kSinkTarget = "pn::svc::sessions";

// `kind` is set only for text entries; other files keep the default of `FileMeta`.
std::vector<FileMeta> to_file_meta(const std::vector<NearbyFileDesc>& files) {
  std::vector<FileMeta> out;
  out.reserve(files.size());
  for (const auto& f : files) {
    FileMeta m;
    if (f.is_text) m.kind = "text";
    m.file_name = f.file_name;
    m.size = f.size;
    m.sha256 = f.sha256;
    m.block_hashes = f.block_hashes;
    m.merkle_root = f.merkle_root;
    m.block_size = f.block_size;
    m.file_id = f.file_id;
    out.push_back(std::move(m));
  }
  return out;
}

// Blocks the calling task until the listener returns, so callers let go of the record's map locks
// first.
template <class F>
void call_listener(F&& f) {
  async_runtime::run_blocking(std::forward<F>(f));
}

}  // namespace

std::string unsafe_name_message(std::string_view offered) {
  std::string quoted = "\"";
  for (char c : offered) {
    // Where `char` is signed, bytes from 0x80 up are negative and would pass the `< 0x20` test;
    // the cast lets UTF-8 bytes through unchanged.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (c == '\n') {
      quoted += "\\n";
    } else if (c == '\r') {
      quoted += "\\r";
    } else if (c == '\t') {
      quoted += "\\t";
    } else if (u < 0x20 || u == 0x7F) {
      quoted += fmt::format("\\u{{{:x}}}", u);
    } else {
      quoted += c;
    }
  }
  quoted += '"';
  return fmt::format("{}: {}", kUnsafeFileName, quoted);
}

ReceiveSink::ReceiveSink(std::optional<SinkRow> row, std::shared_ptr<ReceiveSessionRecord> record,
                         std::shared_ptr<ReceiveHistory> history, std::shared_ptr<SinkInterceptor> interceptor,
                         std::shared_ptr<Clock> clock)
    : row_(std::move(row)),
      record_(std::move(record)),
      history_(std::move(history)),
      interceptor_(std::move(interceptor)),
      clock_(std::move(clock)) {}

ReceiveSink::~ReceiveSink() {
  // Closing comes first because it settles the files still open; only then is the history asked
  // whether a retry has replaced this session.
  if (history_) history_->close();
  // A retry that took over holds the row under the same key now.
  const bool superseded = history_ && history_->superseded();
  if (row_ && row_->table && !superseded) row_->table->remove(row_->key, sm::peer_transfer_cause::kClear);
}

void ReceiveSink::handle(SinkEvent event) {
  // The four event types are distinct, so exactly one branch is compiled in for each alternative,
  // and the event is moved into its handler.
  std::visit(
      [this](auto&& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, sink_event::FilesOffered>) on_offered(std::move(e));
        if constexpr (std::is_same_v<E, sink_event::Progress>) on_progress(std::move(e));
        if constexpr (std::is_same_v<E, sink_event::FileCompleted>) on_completed(std::move(e));
        if constexpr (std::is_same_v<E, sink_event::FileFailed>) on_failed(std::move(e));
      },
      std::move(event));
}

void ReceiveSink::record_failure(const std::string& file_id, const std::string& failure) {
  if (history_) history_->mark_file_terminal(file_id, 0, failure);
}

// Only tells someone about the failure; the `failed` map and the history are the caller's job. A
// claimed file goes to the interceptor alone, any other reaches the listener as a verification
// failure of the session.
void ReceiveSink::report_failure(const std::string& file_id, const std::string& message) {
  if (interceptor_ && interceptor_->claims(file_id)) {
    interceptor_->outcome(file_id, message);
    return;
  }
  if (!record_->listener) return;
  const auto listener = record_->listener;
  call_listener([&] { listener->on_session_failed(encoding::to_hex(record_->session_id), PnError::verification_failed(message)); });
}

void ReceiveSink::on_offered(sink_event::FilesOffered e) {
  {
    // Sizes are stored before anything else because progress events carry none; `on_progress`
    // looks them up here by hex file id.
    auto sizes = record_->file_sizes.lock();
    for (const auto& f : e.files) (*sizes)[encoding::to_hex(f.file_id)] = f.size;
  }
  if (history_) history_->set_offered_files(e.files);
  if (interceptor_) {
    for (const auto& f : e.files) {
      // One claimed file is enough to keep the whole session from being announced to the listener.
      if (interceptor_->claims(encoding::to_hex(f.file_id))) return;
    }
  }
  if (!record_->listener) return;
  pn::IncomingSessionInfo info{encoding::to_hex(e.session_id), {}, {}};
  // Without a history the sender's id and name stay empty.
  if (history_) {
    info.sender_device_id = history_->peer_device_id();
    info.sender_name = history_->peer_display_name().value_or("");
  }
  const auto listener = record_->listener;
  call_listener([&] { listener->on_session_started(std::move(info), to_file_meta(e.files), {}); });
}

void ReceiveSink::on_progress(sink_event::Progress e) {
  const std::string file = encoding::to_hex(e.file_id);
  if (interceptor_ && interceptor_->claims(file)) interceptor_->progress(file, e.text, e.committed.written);
  std::uint64_t rate = 0;
  {
    auto rates = record_->progress.lock();
    // The first progress of a file creates its sampler here; each later one feeds the same
    // sampler, so rates of parallel files don't mix.
    rate = (*rates)[file].sample(clock_->unix_now_ms(), e.committed.written);
  }
  // Stays 0 for a file that was never offered.
  std::uint64_t size = 0;
  {
    auto sizes = record_->file_sizes.lock();
    if (auto it = sizes->find(file); it != sizes->end()) size = it->second;
  }
  if (!record_->listener) return;
  pn::TransferProgress p{encoding::to_hex(e.session_id), file, size, e.committed.written, rate, e.committed.wire,
                         e.committed.committed};
  const auto listener = record_->listener;
  call_listener([&] { listener->on_progress(std::move(p)); });
}

Result<std::filesystem::path> ReceiveSink::place(const std::filesystem::path& partial, const std::string& safe_name,
                                                 std::filesystem::path first) {
  return place_download_from(*record_->handler, record_->download_dir, partial, safe_name, std::move(first),
                             clock_->unix_now_ms());
}

Result<std::filesystem::path> place_download_from(StorageBackend& host, const std::filesystem::path& download_dir,
                                                  const std::filesystem::path& partial, const std::string& safe_name,
                                                  std::filesystem::path first, std::int64_t unix_ms) {
  // True when the file was moved, false when the name is taken. Any other problem is an error and
  // ends the search at once, since another name would not help.
  auto try_at = [&](const std::filesystem::path& p) -> Result<bool> {
    auto placed = host.finalize(partial, p);
    if (!placed) return std::unexpected(placed.error());
    return *placed == StorageBackend::Placed::Moved;
  };
  auto moved = try_at(first);
  if (!moved) return std::unexpected(moved.error());
  if (*moved) return first;
  // `first` was free when chosen; another writer, or a dangling link the
  // metadata lookup cannot see, holds it now: walk on, never replace.
  log::info(kSinkTarget, {{"name", safe_name}}, "the download name was taken meanwhile; trying the next free one");
  // For `a.txt` this tries `a (2).txt`, `a (3).txt` and so on. `first` may itself be a numbered
  // name, so it is skipped rather than tried twice.
  for (std::uint32_t n = 2; n <= transfer::kMaxNumberedName; ++n) {
    auto p = download_dir / transfer::numbered_name(safe_name, n);
    // The metadata lookup only saves pointless moves; whether a name is really free is decided by
    // `finalize`.
    if (p == first || host.metadata(p)) continue;
    moved = try_at(p);
    if (!moved) return std::unexpected(moved.error());
    if (*moved) return p;
  }
  // With all numbers used up, the time in milliseconds serves as the number. A clock before 1970
  // counts as 0, since a negative value would turn into a huge unsigned one.
  const auto stamp = static_cast<std::uint64_t>(std::max<std::int64_t>(unix_ms, 0));
  auto last = download_dir / transfer::numbered_name(safe_name, stamp);
  moved = try_at(last);
  if (!moved) return std::unexpected(moved.error());
  if (*moved) return last;
  return fail(ErrorKind::Io, "no free download name for {}", safe_name);
}

Result<std::filesystem::path> place_download(StorageBackend& host, const std::filesystem::path& download_dir,
                                             const std::filesystem::path& partial, const std::string& safe_name,
                                             std::int64_t unix_ms) {
  auto first = transfer::unique_download_path(host, download_dir, safe_name, unix_ms);
  return place_download_from(host, download_dir, partial, safe_name, std::move(first), unix_ms);
}

// Each file's verdict is queued for the sender before the history takes its
// outcome: a receive that sees the history settled has every verdict to send.
void ReceiveSink::on_completed(sink_event::FileCompleted e) {
  const std::string file = encoding::to_hex(e.file_id);
  // The name is checked before the interceptor is asked, so `destination` only ever receives a
  // safe name.
  auto safe = transfer::safe_file_name(e.offered_name);
  if (!safe) {
    const std::string message = unsafe_name_message(e.offered_name);
    (*record_->failed.lock())[file] = message;
    // The history keeps just the short code, while the `failed` map and the listener get the
    // message with the quoted name.
    record_failure(file, std::string(kUnsafeFileName));
    record_->verdicts.notify_all();
    log::warn(kSinkTarget, {{"file", file}}, "refused a received file whose offered name is not a safe file name");
    report_failure(file, message);
    return;
  }
  std::optional<std::filesystem::path> chosen;
  // No destination means an ordinary download, even with an interceptor present.
  if (interceptor_) chosen = interceptor_->destination(file, *safe);
  Result<std::filesystem::path> saved = fail(ErrorKind::Internal, "not placed");
  if (chosen) {
    // An intercepted file has exactly one valid place: if that is taken the file fails, with no
    // walk to a numbered name.
    auto placed = record_->handler->finalize(e.partial_path, *chosen);
    if (placed && *placed == StorageBackend::Placed::Moved)
      saved = *chosen;
    else
      saved = placed ? fail(ErrorKind::Io, "destination taken") : std::unexpected(placed.error());
  } else {
    auto first = transfer::unique_download_path(*record_->handler, record_->download_dir, *safe, clock_->unix_now_ms());
    saved = place(e.partial_path, *safe, std::move(first));
  }
  if (!saved) {
    log::warn(kSinkTarget, {{"file", file}, {"error", saved.error().display()}},
              "could not move a received file into the download directory; the file is reported failed");
    // The detailed error stays in the log; the map, the history and the listener see only this
    // code.
    const std::string code(kCouldNotWriteDownload);
    (*record_->failed.lock())[file] = code;
    record_failure(file, code);
    if (chosen) interceptor_->outcome(file, code);
    record_->verdicts.notify_all();
    report_failure(file, code);
    return;
  }
  (*record_->completed.lock())[file] = saved->string();
  // A file placed for the interceptor is recorded without a path, as it is no download of the
  // user's.
  if (history_) history_->record_saved_file(file, chosen ? std::nullopt : std::optional(*saved));
  record_->verdicts.notify_all();
  if (chosen) {
    interceptor_->outcome(file, *saved);
    return;
  }
  if (!record_->listener) return;
  const auto listener = record_->listener;
  call_listener([&] {
    listener->on_file_saved(encoding::to_hex(record_->session_id), file, *saved);
  });
}

void ReceiveSink::on_failed(sink_event::FileFailed e) {
  const std::string file = encoding::to_hex(e.file_id);
  (*record_->failed.lock())[file] = e.failure;
  record_failure(file, e.failure);
  record_->verdicts.notify_all();
  if (interceptor_ && interceptor_->claims(file)) {
    interceptor_->outcome(file, e.failure);
    return;
  }
  report_failure(file, e.failure);
}

}  // namespace pn::sessions

/*
 * Builds the history record of one receive and decides when it is written. open_receive_history
 * registers the attempt and seeds it from an earlier one, set_offered_files sets the file list,
 * and record_saved_file and mark_file_terminal add outcomes until there are as many as files;
 * close fills in the rest. The final write goes through persist, guarded by an exchange on
 * persisted_, while write_interim keeps an on-disk note until then. superseded_ silences an
 * attempt that a later one has replaced.
 */
#include "services/sessions/receiver/receive_history.hpp"

#include <algorithm>

#include "domain/crypto/encoding.hpp"
#include "domain/record/text.hpp"
#include "obs/log/log.hpp"
#include "platform/async_runtime/safe_runtime.hpp"

namespace pn::sessions {

namespace {

// Decoding and encoding again gives an id the spelling to_hex uses for the keys of by_id and
// terminal_; text that is not a 16-byte hex id is kept as it is.
std::string lower_id(std::string_view text) {
  if (auto id = encoding::from_hex_array<16>(text)) return encoding::to_hex(*id);
  return std::string(text);
}

}  // namespace

std::shared_ptr<ReceiveHistory> ReceiveAttempts::replace(const std::string& session_hex,
                                                         const std::shared_ptr<ReceiveHistory>& next) {
  auto live = live_.lock();
  // The map holds weak pointers, so it keeps no attempt alive; entries whose attempt is gone are
  // swept here, or the map would grow with every session.
  std::erase_if(*live, [](const auto& e) { return e.second.expired(); });
  std::shared_ptr<ReceiveHistory> earlier;
  // Null when the attempt has died meanwhile; the caller then turns to the stored record.
  if (auto it = live->find(session_hex); it != live->end()) earlier = it->second.lock();
  (*live)[session_hex] = next;
  return earlier;
}

std::shared_ptr<ReceiveHistory> open_receive_history(ReceiveHistoryDeps deps, std::array<std::uint8_t, 16> session_id,
                                                     std::string peer_device_id,
                                                     std::optional<std::string> peer_account_id,
                                                     std::optional<std::string> peer_display_name,
                                                     PathClass path_class) {
  // Copied out first, because deps is moved into the history on the next line.
  auto attempts = deps.attempts;
  auto history = std::make_shared<ReceiveHistory>(std::move(deps), session_id, std::move(peer_device_id),
                                                  std::move(peer_account_id), std::move(peer_display_name), path_class);
  std::shared_ptr<ReceiveHistory> earlier;
  if (attempts) earlier = attempts->replace(history->session_hex_, history);
  if (earlier && earlier.get() != history.get())
    history->take_over(*earlier);
  else
    history->adopt_recorded();
  return history;
}

// Copies what the earlier attempt knew into earlier_ and earlier_done_, or reads its stored record
// if it had already written one.
void ReceiveHistory::take_over(ReceiveHistory& earlier) {
  // Settled first, so that nothing it still hears lands after the copy.
  earlier.superseded_.store(true);
  // The exchange asks whether the record was written and at the same time claims the write, so a
  // later close() or last outcome on the earlier attempt no longer gets to persist().
  if (earlier.persisted_.exchange(true)) {
    // It wrote its record already: that record is what it left.
    adopt_recorded();
    return;
  }
  log::debug(kHistoryTarget, {{"session", session_hex_.substr(0, 12)}},
             "a retry of this session takes over from its earlier attempt");
  // Copied in a statement of its own, so the files lock is released before the terminal lock is
  // taken, as the lock order requires.
  std::vector<FileEntry> files = earlier.files_.lock()->list;
  auto terminal = earlier.terminal_.lock();
  for (const auto& e : earlier.earlier_) {
    // Files the earlier attempt had itself inherited are passed on, so a third attempt still lists
    // what the first one landed. One that it offered again is skipped here, since its newer entry
    // is added below.
    const bool listed = e.id && std::any_of(files.begin(), files.end(), [&](const auto& f) { return f.id == *e.id; });
    if (!listed) earlier_.push_back(e);
  }
  for (const auto& f : files) {
    std::uint64_t done = 0;
    // Only a file that ended without failure keeps its bytes and counts as done. A failed or open
    // one is listed with 0 bytes and has to arrive again.
    if (auto it = terminal->find(f.id); it != terminal->end() && !it->second.failure) {
      done = it->second.bytes_done;
      earlier_done_.emplace(f.id, it->second);
    }
    earlier_.push_back({f.id, TransferHistoryFile{f.name, f.size, done, f.saved_path}});
  }
  // The record starts with the first attempt of the chain: one started at 200 that had inherited
  // 100 passes on 100.
  earlier_started_at_ = std::min(earlier.started_at_, earlier.earlier_started_at_.value_or(earlier.started_at_));
}

void ReceiveHistory::adopt_recorded() {
  if (!deps_.store) return;
  auto records = deps_.store->records.lock();
  for (const auto& r : *records) {
    if (r.id != session_hex_ || r.direction != TransferDirection::Recv) continue;
    // Without ids, set_offered_files() and build() have to match these entries by name and size.
    for (const auto& f : r.files) earlier_.push_back({std::nullopt, f});
    earlier_started_at_ = r.started_at;
    break;
  }
}

ReceiveHistory::ReceiveHistory(ReceiveHistoryDeps deps, std::array<std::uint8_t, 16> session_id,
                               std::string peer_device_id, std::optional<std::string> peer_account_id,
                               std::optional<std::string> peer_display_name, PathClass path_class)
    : deps_(std::move(deps)),
      session_hex_(encoding::to_hex(session_id)),
      peer_device_id_(std::move(peer_device_id)),
      peer_account_id_(std::move(peer_account_id)),
      peer_display_name_(peer_display_name && !peer_display_name->empty() ? std::move(peer_display_name)
                                                                           : std::nullopt),
      path_class_(path_class),
      started_at_(deps_.clock->unix_now_ms() / 1000) {}

void ReceiveHistory::set_offered_files(const std::vector<NearbyFileDesc>& files) {
  {
    std::set<std::string> texts;
    for (const auto& f : files) {
      if (f.is_text) texts.insert(encoding::to_hex(f.file_id));
    }
    *text_files_.lock() = std::move(texts);
  }
  OfferedFiles offered;
  offered.list.reserve(files.size());
  for (const auto& f : files) {
    offered.by_id.try_emplace(encoding::to_hex(f.file_id), offered.list.size());
    offered.list.push_back({encoding::to_hex(f.file_id), f.file_name, std::nullopt, f.size});
  }
  // A file an earlier attempt finished is done here too: the data plane
  // offers every file the session holds (or its sender offers it again),
  // but no upload of it will come.
  std::size_t outcomes = 0;
  // Set only when an earlier outcome was really added; try_emplace leaves an outcome this attempt
  // already has untouched.
  bool carried = false;
  const std::size_t count = offered.list.size();
  {
    // Held until files_ is replaced too, so that mark_file_terminal(), which counts both under
    // this lock, never sees the carried outcomes with the old list.
    auto terminal = terminal_.lock();
    for (const auto& f : offered.list) {
      if (auto it = earlier_done_.find(f.id); it != earlier_done_.end()) {
        carried = terminal->try_emplace(f.id, it->second).second || carried;
        continue;
      }
      // Known only by its record: by name and size, landed whole.
      const bool landed = std::any_of(earlier_.begin(), earlier_.end(), [&](const EarlierFile& e) {
        // An entry with fewer bytes than its size does not count as landed, so that file stays
        // open.
        return !e.id && e.file.name == f.name && e.file.size == f.size && e.file.bytes_done == f.size;
      });
      if (landed) carried = terminal->try_emplace(f.id, Outcome{f.size, std::nullopt}).second || carried;
    }
    outcomes = terminal->size();
    *files_.lock() = std::move(offered);
  }
  // If two files are offered and both landed earlier, 2 outcomes meet 2 files and the record is
  // written now, as no further outcome would trigger it. This runs after the locks are released
  // because build() takes them again.
  if (carried && count > 0 && outcomes >= count && !persisted_.exchange(true)) persist();
}

// Stores the path and the message text before marking the outcome, because the last outcome writes
// the record at once and anything set later would miss it.
void ReceiveHistory::record_saved_file(const std::string& file_id_text,
                                       const std::optional<std::filesystem::path>& saved_path) {
  const std::string id = lower_id(file_id_text);
  std::uint64_t size = 0;
  {
    auto files = files_.lock();
    if (auto it = files->by_id.find(id); it != files->by_id.end()) {
      auto& f = files->list[it->second];
      f.saved_path = saved_path ? std::optional(saved_path->string()) : std::nullopt;
      size = f.size;
    }
  }
  if (saved_path && size <= kMaxMessageTextBytes) {
    const bool is_text = text_files_.lock()->contains(id);
    if (is_text) {
      auto message = message_text_.lock();
      // The first text item that can be read as valid UTF-8 becomes the message. A failed read or
      // invalid text leaves the place free for a later item.
      if (!message->has_value()) {
        if (auto bytes = deps_.host->read(*saved_path)) {
          std::string text(bytes->begin(), bytes->end());
          if (record::valid_utf8(text)) *message = std::move(text);
        }
      }
    }
  }
  mark_file_terminal(id, size, std::nullopt);
}

// A new outcome for the same file replaces the old one and does not raise the count. With three
// files, the second outcome gives 2 < 3 and an interim note, the third gives 3 >= 3 and the final
// record.
void ReceiveHistory::mark_file_terminal(const std::string& file_id_text, std::uint64_t bytes_done,
                                        std::optional<std::string> failure) {
  std::size_t outcomes = 0;
  std::size_t files = 0;
  {
    auto terminal = terminal_.lock();
    (*terminal)[lower_id(file_id_text)] = Outcome{bytes_done, std::move(failure)};
    outcomes = terminal->size();
    files = files_.lock()->list.size();
  }
  // An outcome that comes before the file list is known cannot complete the record, hence the
  // check for files > 0.
  if (files > 0 && outcomes >= files) {
    if (!persisted_.exchange(true)) persist();
    return;
  }
  if (outcomes > 0 && !persisted_.load()) write_interim();
}

void ReceiveHistory::write_interim() {
  const std::int64_t now = deps_.clock->monotonic_ms();
  {
    auto last = last_interim_.lock();
    // With the last note at 5000 ms and now at 5300 ms, the next one is put off by 1000 - 300 =
    // 700 ms. interim_due_ lets only one such delayed call wait at a time; it covers all files
    // landed by then.
    if (*last && now - **last < kInterimWriteSpacingMs) {
      // Held back, not dropped: a killed receiver must still show this file.
      if (deps_.later && !interim_due_.exchange(true))
        deps_.later(std::chrono::milliseconds(kInterimWriteSpacingMs - (now - **last)),
                    [weak = weak_from_this()] {
                      // The weak pointer keeps a waiting call from prolonging the history's life.
                      auto self = weak.lock();
                      if (!self) return;
                      // Cleared before writing, so that the call below can schedule another delay
                      // if it is held back again.
                      self->interim_due_.store(false);
                      // Once the final record is written or a later attempt has taken over, a late
                      // note would bring back an unfinished entry for this session.
                      if (!self->persisted_.load() && !self->superseded_.load()) self->write_interim();
                    });
      return;
    }
    *last = now;
  }
  if (!deps_.store || !deps_.host) return;
  if (auto w = deps_.store->keep_unfinished(*deps_.host, deps_.history_path, build(true)); !w)
    log::warn(kHistoryTarget, {{"error", w.error().display()}, {"session", session_hex_.substr(0, 12)}},
              "persisting the files a running receive has landed so far failed");
}

// Only notes who ended the receive and writes nothing. build() reads it, so it counts only if set
// before the final write.
void ReceiveHistory::set_cancelled(EndedBy by) { *cancelled_.lock() = by; }

// A cancelled receive counts as settled even before its record is written.
bool ReceiveHistory::is_settled() {
  return superseded_.load() || cancelled_.lock()->has_value() || persisted_.load();
}

void ReceiveHistory::close() {
  if (persisted_.load()) return;
  std::vector<std::string> ids;
  {
    // The ids are copied out so that the files lock is released before the terminal lock is taken.
    auto files = files_.lock();
    for (const auto& f : files->list) ids.push_back(f.id);
  }
  {
    auto terminal = terminal_.lock();
    // try_emplace leaves files that already have an outcome as they are; the others end with 0
    // bytes.
    for (auto& id : ids) terminal->try_emplace(id, Outcome{0, std::string(kSenderDisconnected)});
  }
  // Asked again by exchange, since the last outcome may have written the record after the check at
  // the top.
  if (!persisted_.exchange(true)) persist();
}

TransferHistoryRecord ReceiveHistory::build(bool interim) {
  std::vector<FileEntry> files = files_.lock()->list;
  TransferHistoryRecord rec;
  std::optional<std::string> failure;
  std::vector<TransferHistoryFile> own;
  {
    auto terminal = terminal_.lock();
    for (const auto& f : files) {
      TransferHistoryFile hf{f.name, f.size, 0, f.saved_path};
      if (auto it = terminal->find(f.id); it != terminal->end()) {
        hf.bytes_done = it->second.bytes_done;
        // The first failure in offer order becomes the failure of the whole record.
        if (!failure && it->second.failure) failure = it->second.failure;
      }
      own.push_back(std::move(hf));
    }
  }
  // The earlier attempts' files in their order, each replaced by this
  // attempt's entry when it offers the file again; then the rest of its own.
  std::vector<bool> used(files.size(), false);
  // Matches by id when one is known, otherwise by name and size. Entries marked in used are passed
  // over, so two files of equal name and size pair with two different earlier entries.
  auto match = [&](const EarlierFile& e) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (used[i]) continue;
      if (e.id ? files[i].id == *e.id : (files[i].name == e.file.name && files[i].size == e.file.size)) return i;
    }
    return std::nullopt;
  };
  // If a and b are inherited and this attempt offers b and c, the record lists a, b, c, with b
  // taken from this attempt.
  for (const auto& e : earlier_) {
    if (auto i = match(e)) {
      used[*i] = true;
      TransferHistoryFile hf = own[*i];
      // Progress never falls back: 4096 bytes landed earlier against 0 in this attempt stay 4096.
      hf.bytes_done = std::max(hf.bytes_done, e.file.bytes_done);
      if (!hf.saved_path) hf.saved_path = e.file.saved_path;
      rec.files.push_back(std::move(hf));
    } else {
      rec.files.push_back(e.file);
    }
  }
  for (std::size_t i = 0; i < own.size(); ++i)
    if (!used[i]) rec.files.push_back(std::move(own[i]));
  // Sums the full sizes, inherited files included, not the bytes that arrived.
  for (const auto& f : rec.files) rec.total_bytes += f.size;

  const std::optional<EndedBy> cancelled = *cancelled_.lock();
  // The order of the cases sets the precedence: an interim note is always shown as interrupted,
  // then a cancel hides any file's failure, and only a receive with files and no failure is
  // completed.
  if (interim) {
    rec.status = {TransferStatus::Kind::Failed};
    failure = std::string(kReceiveInterrupted);
  } else if (cancelled) {
    rec.status = {TransferStatus::Kind::Cancelled, *cancelled};
    failure.reset();
  } else if (failure) {
    rec.status = {TransferStatus::Kind::Failed};
  } else if (files.empty()) {
    // Nothing was offered: no file reached this device.
    rec.status = {TransferStatus::Kind::Failed};
    failure = std::string(kSenderDisconnected);
  } else {
    rec.status = {TransferStatus::Kind::Completed};
  }
  rec.id = session_hex_;
  rec.peer_device_id = peer_device_id_;
  rec.peer_account_id = peer_account_id_;
  rec.peer_display_name = peer_display_name_;
  rec.direction = TransferDirection::Recv;
  rec.started_at = std::min(started_at_, earlier_started_at_.value_or(started_at_));
  const std::int64_t now_ms = deps_.clock->unix_now_ms();
  // A clock before the epoch gives 0 instead of a negative end time.
  rec.ended_at = now_ms < 0 ? 0 : now_ms / 1000;
  rec.failure_reason = std::move(failure);
  rec.failure_code = std::nullopt;
  rec.path_class = path_class_;
  rec.seen_at = std::nullopt;
  // A cancelled, failed or interim record carries no message text, even if the text was already
  // read.
  if (rec.status.kind == TransferStatus::Kind::Completed) rec.message_text = *message_text_.lock();
  return rec;
}

// Callers first win the exchange on persisted_, which is what keeps the record from being written
// twice.
void ReceiveHistory::persist() {
  // A later attempt took over: the record is its to write.
  if (superseded_.load()) return;
  TransferHistoryRecord rec = build(false);
  // Sent whatever the status is, unlike the completed cache and on_completed, which hear of
  // completed receives only.
  if (deps_.table) deps_.table->apply_event(peer_device_id_, sm::PeerTransferEvent::manifest_done(session_hex_));
  // The id stays in the hello cache either way: a retry of an unfinished
  // session is admitted on a fresh hello, never on this one again.
  if (auto sid = encoding::from_hex_array<16>(session_hex_))
    if (rec.status.kind == TransferStatus::Kind::Completed && deps_.completed) deps_.completed->record(*sid);
  // Read now, because rec is moved into the store by the callback below.
  const bool completed = rec.status.kind == TransferStatus::Kind::Completed;
  // Counts the files this attempt offered, not those inherited from earlier ones.
  const auto file_count = static_cast<std::uint32_t>(files_.lock()->list.size());

  bool changed = false;
  if (deps_.store) deps_.store->drop_unfinished(session_hex_);
  auto written = deps_.store->change_and_write(
      *deps_.host, deps_.history_path,
      [&](std::vector<TransferHistoryRecord>& records) {
        transfer_history::upsert(records, std::move(rec));
        return true;
      },
      changed);
  // A failed write is only logged; the listener and on_completed are still told.
  if (!written)
    log::warn(kHistoryTarget, {{"error", written.error().display()}, {"session", session_hex_.substr(0, 12)}},
              "persist recv history failed");
  if (deps_.offer_listener) {
    // The pointer is copied out so that the slot's lock is not held while the listener runs.
    std::shared_ptr<TransferOfferListener> listener = *deps_.offer_listener->lock();
    if (listener) async_runtime::run_blocking([&] { listener->on_transfer_history_changed(); });
  }
  if (completed && deps_.on_completed) deps_.on_completed(peer_device_id_, file_count);
}

// The match is exact and case-sensitive, so "User" gives 2.
std::uint8_t parse_cancel_reason(std::string_view reason) {
  if (reason == "user") return 0;
  if (reason == "end-quick-share") return 1;
  return 2;
}

}  // namespace pn::sessions

namespace pn::sessions {

bool ReceiveHistory::has_files() { return !files_.lock()->list.empty(); }

}  // namespace pn::sessions

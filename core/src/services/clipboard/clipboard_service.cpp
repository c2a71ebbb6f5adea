#include "services/clipboard/clipboard_service.hpp"

#include "services/clipboard/copied_files.hpp"

#include <algorithm>
#include <chrono>

#include "domain/crypto/encoding.hpp"
#include "obs/log/log.hpp"
#include "platform/fs/private_file.hpp"
#include "services/clipboard/staging.hpp"
#include "transfer/download_names.hpp"

namespace pn {

namespace {

using clipboard::ClipKind;
using K = ClipboardError::Kind;

constexpr std::size_t kMaxClipFiles = 256;

}  // namespace

ClipboardService::ClipboardService(bool enabled, std::shared_ptr<Clock> clock, std::shared_ptr<StorageBackend> fs)
    : clock_(std::move(clock)), fs_(std::move(fs)), streams_(clock_) {
  state_.lock()->enabled = enabled;
}

void ClipboardService::set_enabled(bool enabled) {
  {
    auto s = state_.lock();
    s->enabled = enabled;
    if (enabled) return;
    s->clear_tables();
  }
  streams_.fail_all("clipboard-disabled");
  history_.lock()->clear();
  latest_.lock()->reset();
  notify_changed();
}

// ---- history ----

void ClipboardService::record_clip(const ClipRecord& clip, bool origin_local) {
  history_.lock()->record(clipboard::history_row(clip, origin_local));
  {
    auto latest = latest_.lock();
    if (!*latest || !clipboard::newer_than((*latest)->ts_ms, (*latest)->origin_device, clip.ts_ms, clip.origin_device))
      *latest = clip;
  }
  notify_changed();
}

void ClipboardService::notify_changed() { raise(clipboard::event::HistoryChanged{}); }

nlohmann::ordered_json ClipboardService::history_json() {
  const auto rows = history_.lock()->rows();
  return clipboard::history_json(rows);
}

std::optional<std::string> ClipboardService::history_entry(std::string_view key) {
  return history_.lock()->text_of(key);
}

bool ClipboardService::copied_since(std::string_view origin_device, std::int64_t ts_ms) {
  auto h = history_.lock();
  return std::any_of(h->rows().begin(), h->rows().end(),
                     [&](const clipboard::ClipHistoryEntry& r) { return r.origin_device == origin_device && r.ts_ms > ts_ms; });
}

Status ClipboardService::set_pinned(std::string_view key, bool pinned) {
  if (!history_.lock()->set_pinned(key, pinned))
    return fail(PnError::from_clipboard(ClipboardError::of(K::NoStreamableClip, std::string(key))));
  notify_changed();
  return {};
}

Status ClipboardService::delete_entry(std::string_view key) {
  if (!history_.lock()->remove(key))
    return fail(PnError::from_clipboard(ClipboardError::of(K::NoStreamableClip, std::string(key))));
  notify_changed();
  return {};
}

std::optional<ClipboardService::ClipRecord> ClipboardService::latest() { return *latest_.lock(); }

// ---- listener ----

void ClipboardService::set_listener(std::shared_ptr<clipboard::ClipboardListener> listener) {
  *listener_.lock() = std::move(listener);
}

std::shared_ptr<clipboard::ClipboardListener> ClipboardService::listener() { return *listener_.lock(); }

void ClipboardService::raise(const clipboard::ClipboardEvent& event) {
  if (auto l = listener()) l->on_clipboard_event(event);
}

// ---- remote clips ----

std::optional<ClipboardError> ClipboardService::accept_remote(const ClipRecord& clip) {
  const std::int64_t now = clock_->unix_now_ms();
  expire_pending(now);
  std::optional<ClipboardError> refusal;
  {
    auto s = state_.lock();
    if (!s->enabled) {
      refusal = ClipboardError::of(K::Disabled);
    } else if (clip.ts_ms > clipboard::sat_sub(now, -clipboard::kFutureSkewMs)) {
      ClipboardError e = ClipboardError::of(K::FutureTimestamp);
      e.ts_ms = clip.ts_ms;
      e.now_ms = now;
      e.skew_ms = clipboard::sat_sub(clip.ts_ms, now);
      refusal = e;
    } else if (clip.text && clip.text->size() > clipboard::kMaxTextBytes) {
      refusal = ClipboardError::payload_too_large(clip.text->size(), clipboard::kMaxTextBytes);
    } else if (clip.files && clip.files->size() > kMaxClipFiles) {
      refusal = ClipboardError::too_many_files(clip.files->size(), kMaxClipFiles);
    } else if (s->current_origin &&
               !clipboard::newer_than(clip.ts_ms, clip.origin_device, s->current_ts_ms, *s->current_origin)) {
      ClipboardError e = ClipboardError::of(K::Stale);
      e.ts_ms = clip.ts_ms;
      e.origin = clip.origin_device;
      e.current_ts_ms = s->current_ts_ms;
      e.current_origin = *s->current_origin;
      e.now_ms = now;
      e.skew_ms = clipboard::sat_sub(now, clip.ts_ms);
      refusal = e;
    }
    if (!refusal) {
      s->current_ts_ms = clip.ts_ms;
      s->current_origin = clip.origin_device;
      if (clip.kind == ClipKind::Files) {
        clipboard::PendingClip p;
        p.files = clip.files.value_or(std::vector<FileMeta>{});
        p.rel_paths = clip.rel_paths;
        p.ts_ms = clip.ts_ms;
        p.origin_device = clip.origin_device;
        p.local_copy_generation = s->local_copy_generation;
        s->pending[clip.clip_id] = std::move(p);
        s->completed.erase(clip.clip_id);
        s->trim_pending(clip.clip_id);
        if (clip.files) streams_.create(clip.clip_id, *clip.files, clip.rel_paths);
      } else {
        s->remote_echo = clipboard::EchoMark{clipboard::content_digest(clip), now};
        s->local_echo.reset();
      }
    }
  }
  if (refusal) {
    log::debug(kClipboardTarget,
               {{"clip_id", clip.clip_id},
                {"origin", clip.origin_device},
                {"ts_ms", std::to_string(clip.ts_ms)},
                {"now_ms", std::to_string(now)},
                {"error", refusal->display()}},
               "remote clip refused");
    return refusal;
  }
  applied_clips_.fetch_add(1);
  record_clip(clip, false);
  if (clip.kind == ClipKind::Text && clip.text)
    raise(clipboard::event::Text{clip.clip_id, clip.origin_device, *clip.text});
  else if (clip.kind == ClipKind::Files && clip.files)
    raise(clipboard::event::FilesPending{clip.clip_id, clip.origin_device, *clip.files});
  auto keep = pending_ids();
  keep.push_back(clip.clip_id);
  clipboard::staging::gc_unlisted(*fs_, keep);
  return std::nullopt;
}

void ClipboardService::expire_pending(std::int64_t now_ms) {
  std::vector<std::string> expired;
  {
    auto s = state_.lock();
    for (auto& [id, p] : s->pending)
      if (p.is_expired(now_ms)) {
        p.fetching = false;
        expired.push_back(id);
      }
  }
  for (const auto& id : expired) {
    log::debug(kClipboardTarget, {{"clip_id", id}}, "pending clip expired with no bytes");
    streams_.fail(id, "clip-timed-out");
    raise(clipboard::event::Failed{id, "clip-timed-out"});
  }
}

void ClipboardService::source_unreachable(std::string_view clip_id, std::int64_t now_ms) {
  {
    auto s = state_.lock();
    auto it = s->pending.find(std::string(clip_id));
    if (it == s->pending.end() || !it->second.fetching) return;
    it->second.fetching = false;
    it->second.last_failure_ms = now_ms;
    if (it->second.failures != UINT32_MAX) ++it->second.failures;
  }
  raise(clipboard::event::Failed{std::string(clip_id), "clip-source-unreachable"});
}

std::vector<std::string> ClipboardService::pending_ids() { return state_.lock()->pending_ids(); }

std::vector<std::string> ClipboardService::held_clip_ids() {
  auto s = state_.lock();
  std::vector<std::string> ids;
  for (const auto& [id, clip] : s->pending) ids.push_back(id);
  for (const auto& [id, clip] : s->completed) ids.push_back(id);
  return ids;
}

std::int64_t ClipboardService::read_deadline_ms(std::string_view clip_id) {
  auto s = state_.lock();
  if (auto* p = s->find_clip(clip_id)) return p->deadline_ms();
  return clipboard::kFetchDeadlineMs;
}

boost::asio::awaitable<void> ClipboardService::expiry_watch(std::weak_ptr<ClipboardService> service,
                                                            std::int64_t start_ms, bool long_deadline) {
  std::shared_ptr<Clock> clock;
  if (auto s = service.lock())
    clock = s->clock_;
  else
    co_return;
  if (!co_await clock->sleep_for(std::chrono::milliseconds(30'500))) co_return;
  if (auto s = service.lock())
    s->expire_pending(std::max(clock->unix_now_ms(), start_ms + clipboard::kFetchDeadlineMs + 1));
  else
    co_return;
  if (!long_deadline) co_return;
  if (!co_await clock->sleep_for(std::chrono::milliseconds(1'770'500))) co_return;
  if (auto s = service.lock())
    s->expire_pending(std::max(clock->unix_now_ms(), start_ms + clipboard::kUnhashedFetchDeadlineMs + 1));
}

// ---- local copies ----

bool ClipboardService::note_local_copy(const crypto::Digest32& digest, std::int64_t t_ms, std::string_view origin) {
  return state_.lock()->note_local_copy(digest, t_ms, origin);
}

bool ClipboardService::note_local_files(const std::vector<FileMeta>& files, const std::vector<std::int64_t>& modified_ns,
                                        std::int64_t t_ms, std::string_view origin) {
  return note_local_copy(clipboard::local_files_digest(files, modified_ns), t_ms, origin);
}

void ClipboardService::set_last_local(std::optional<ClipRecord> clip) { *last_local_.lock() = std::move(clip); }

std::optional<ClipboardService::ClipRecord> ClipboardService::last_local() { return *last_local_.lock(); }

std::optional<ClipboardService::ClipRecord> ClipboardService::last_local_if_current() {
  auto clip = last_local();
  if (!clip) return std::nullopt;
  auto s = state_.lock();
  if (s->current_ts_ms != clip->ts_ms || !s->current_origin || *s->current_origin != clip->origin_device)
    return std::nullopt;
  return clip;
}

// ---- staged files ----

bool ClipboardService::sink_claims(std::string_view file_id) {
  auto s = state_.lock();
  return std::any_of(s->pending.begin(), s->pending.end(),
                     [&](const auto& kv) { return kv.second.holds_file(file_id); });
}

std::optional<std::filesystem::path> ClipboardService::staged_path(std::string_view file_id,
                                                                   const std::string& fallback) {
  std::optional<std::string> clip_id;
  std::string sub, name = fallback;
  {
    auto s = state_.lock();
    clip_id = s->claim_file(file_id);
    if (!clip_id || !clipboard::staging::clip_dir(*fs_, *clip_id)) return std::nullopt;
    auto it = s->pending.find(*clip_id);
    std::optional<std::size_t> index;
    if (it != s->pending.end())
      for (std::size_t i = 0; i < it->second.files.size(); ++i)
        if (encoding::to_hex(it->second.files[i].file_id) == file_id) index = i;
    if (index) {
      const auto names = clipboard::staging::flat_names(it->second.files, it->second.rel_paths);
      const std::string& staged = names[*index];
      if (auto dir = clipboard::staging::safe_rel_path(staged))
        sub = *dir;
      else
        log::warn(kClipboardTarget, {{"file", std::string(file_id)}},
                  "clip file declares an unsafe relative path — staging it flat instead");
      const auto slash = staged.rfind('/');
      const std::string last = slash == std::string::npos ? staged : staged.substr(slash + 1);
      if (auto safe = transfer::safe_file_name(last); safe && *safe == last) name = last;
    }
  }
  auto dir = clipboard::staging::make_dirs(*fs_, *clip_id, sub);
  if (!dir) {
    log::warn(kClipboardTarget, {{"error", dir.error().display()}}, "clipboard staging dir create failed — staging flat");
    dir = clipboard::staging::make_dirs(*fs_, *clip_id, "");
    if (!dir) dir = *clipboard::staging::clip_dir(*fs_, *clip_id);
  }
  return *dir / name;
}

void ClipboardService::sink_progress(std::string_view file_id, const std::filesystem::path& path,
                                     std::uint64_t watermark) {
  streams_.progress(file_id, path, watermark);
}

void ClipboardService::sink_complete(std::string_view file_id, std::variant<std::filesystem::path, std::string> outcome) {
  std::optional<std::string> clip_id = state_.lock()->claim_file(file_id);
  if (!clip_id) return;
  if (auto* error = std::get_if<std::string>(&outcome)) {
    if (auto dir = clipboard::staging::clip_dir(*fs_, *clip_id)) (void)fs_->remove_dir_all(*dir);
    streams_.fail(*clip_id, *error);
    bool was_pending = false;
    {
      auto s = state_.lock();
      s->completed.erase(*clip_id);
      was_pending = s->pending.erase(*clip_id) > 0;
    }
    if (was_pending) raise(clipboard::event::Failed{*clip_id, *error});
    return;
  }
  const auto& path = std::get<std::filesystem::path>(outcome);
  fs_acl::restrict_to_user_and_system(path);
  streams_.complete_file(file_id, path);
  const std::int64_t now = clock_->unix_now_ms();
  std::optional<std::vector<std::filesystem::path>> ready;
  bool raced = false, superseded = false;
  {
    auto s = state_.lock();
    auto it = s->pending.find(*clip_id);
    if (it != s->pending.end()) {
      it->second.received[std::string(file_id)] = path.string();
      if (it->second.received.size() >= it->second.files.size()) {
        clipboard::PendingClip done = std::move(it->second);
        s->pending.erase(it);
        // A clip that arrived after this one (a text, say) holds the
        // clipboard now: these files stay staged but go nowhere near it.
        const bool current = s->current_origin && *s->current_origin == done.origin_device &&
                             s->current_ts_ms == done.ts_ms;
        if (done.local_copy_generation != s->local_copy_generation) {
          raced = true;
        } else if (!current) {
          superseded = true;
          s->completed[*clip_id] = std::move(done);
          s->trim_completed(*clip_id);
        } else {
          auto paths = top_level_paths(*clip_id, done);
          std::vector<FileMeta> staged = done.files;
          std::vector<std::int64_t> modified;
          for (auto& f : staged) {
            const auto r = done.received.find(encoding::to_hex(f.file_id));
            if (r == done.received.end()) continue;
            f.file_name = std::filesystem::path(r->second).filename().string();
            modified.push_back(clipboard::copied::modified_ns(r->second));
          }
          // What a copy of the staged files here would be noted as.
          s->remote_echo = clipboard::EchoMark{clipboard::local_files_digest(staged, modified), now};
          s->local_echo.reset();
          s->completed[*clip_id] = std::move(done);
          s->trim_completed(*clip_id);
          ready = std::move(paths);
        }
      }
    }
  }
  if (ready) raise(clipboard::event::FilesReady{*clip_id, std::move(*ready)});
  if (raced)
    log::debug(kClipboardTarget, {{"clip_id", *clip_id}},
               "a local copy won the race — leaving the staged clip off the OS clipboard");
  if (superseded)
    log::debug(kClipboardTarget, {{"clip_id", *clip_id}},
               "a newer remote clip holds the clipboard — leaving the staged clip off the OS clipboard");
  clean_staging(now);
}

void ClipboardService::clean_staging(std::int64_t now_ms) {
  if (auto swept = clipboard::staging::sweep(*fs_, now_ms); !swept)
    log::debug(kClipboardTarget, {{"error", swept.error().display()}}, "clipboard staging gc failed");
  clipboard::staging::gc_stale(*fs_, now_ms, pending_ids());
}

std::vector<std::filesystem::path> ClipboardService::top_level_paths(const std::string& clip_id,
                                                                     const clipboard::PendingClip& clip) {
  std::vector<std::filesystem::path> out;
  const auto dir = clipboard::staging::clip_dir(*fs_, clip_id);
  for (std::size_t i = 0; i < clip.files.size(); ++i) {
    auto r = clip.received.find(encoding::to_hex(clip.files[i].file_id));
    if (r == clip.received.end()) continue;
    std::filesystem::path p = r->second;
    std::filesystem::path chosen = p;
    if (clip.rel_paths && i < clip.rel_paths->size()) {
      if (auto d = clipboard::staging::safe_rel_path((*clip.rel_paths)[i])) {
        const auto dirs = d->empty() ? 0 : std::count(d->begin(), d->end(), '/') + 1;
        std::filesystem::path up = p;
        for (long k = 0; k < dirs; ++k) up = up.parent_path();
        if (dir && up != *dir) {
          auto rel = up.lexically_relative(*dir);
          if (!rel.empty() && *rel.begin() != "..") chosen = up;
        }
      }
    }
    if (std::find(out.begin(), out.end(), chosen) == out.end()) out.push_back(chosen);
  }
  return out;
}

}  // namespace pn

// Files clips: the publish of a local copy of files and folders (hashed at
// once, or announced and hashed on a thread of its own), the fetch of a
// remote one's files from its source, and the serve of a fetch by sending
// the files back as a same-account nearby send.
#include <algorithm>

#include <fmt/format.h>

#include "domain/clipboard_error.hpp"
#include "obs/log/log.hpp"
#include "platform/thread/os_thread.hpp"
#include "services/clipboard/clip_seal.hpp"
#include "services/clipboard/copied_files.hpp"
#include "services/clipboard/staging.hpp"
#include "services/sessions/paths/probe.hpp"
#include "session/clipboard/clipboard_sync.hpp"

namespace pn::clipboard_sync {

namespace asio = boost::asio;
namespace copied = clipboard::copied;
using clipboard::ClipRecord;
using clipboard::PendingClip;

namespace {

constexpr std::string_view kFilesTarget = kClipboardTarget;

PnError clip_err(ClipboardError::Kind kind) { return PnError::from_clipboard(ClipboardError::of(kind)); }

}  // namespace

// ---- publish ----

Status ClipboardSync::fail_files_publish(PnError error) {
  // The error is passed to stand_down before it is moved into the result, so these steps cannot be
  // swapped.
  served_->stand_down_current();
  stand_down(error);
  return fail(std::move(error));
}

Result<std::string> ClipboardSync::publish_files(const std::vector<std::filesystem::path>& paths) {
  return publish_files_copy(paths, 0);
}

// Builds the clip, passes the debounce, sets up the serving and only then records the clip and
// fans it out, so a peer that fetches at once finds it served. An empty string is a success with
// nothing published: the debounce did not let the copy through.
Result<std::string> ClipboardSync::publish_files_copy(const std::vector<std::filesystem::path>& paths,
                                                      std::uint64_t held) {
  auto& svc = *parts_.clipboard;
  if (!running() || !svc.is_enabled()) return fail(clip_err(ClipboardError::Kind::Disabled));
  // Refusals from here on also stand down what was served before, which the disabled case above
  // does not do.
  auto refuse = [&](PnError e) -> Result<std::string> {
    auto failed = fail_files_publish(std::move(e));
    return fail(failed.error());
  };
  auto entries = copied::collect(paths);
  if (!entries) return refuse(entries.error());
  auto described = copied::describe(*entries);
  if (!described) return refuse(described.error());
  const std::int64_t now = parts_.clock->unix_now_ms();
  auto own = parts_.context->own_device_id();
  if (!own) return refuse(PnError::no_account());
  auto clip = copied::new_files(*own, copied::clip_file_descs(described->files), described->rel_paths, now);
  if (!clip) return refuse(PnError::from_clipboard(clip.error()));
  // The limit is on the clip's own body, not on the contents of the files it describes. A body of
  // exactly the limit still passes.
  if (const auto n = clipboard::clip_body_len(*clip); n > copied::kMaxClipBodyBytes)
    return refuse(PnError::from_clipboard(ClipboardError::payload_too_large(n, copied::kMaxClipBodyBytes)));
  // As for a text: only a copy that is published is remembered as one. A
  // file edited in place keeps its name and size: its modification time
  // tells the copies apart.
  const auto modified = copied::modified_times(*entries);
  if (!pass_debounce(
          now, paths, "file copy", [&] { return svc.note_local_files(*clip->files, modified, now, *own); }, held))
    return std::string();
  std::vector<sessions::OutgoingFile> served;
  // Relies on the described files and the collected entries having the same order: the description
  // at index i is served from the path at index i. Reordering one list alone would send a file
  // under another's description.
  for (std::size_t i = 0; i < described->files.size(); ++i)
    served.push_back({described->files[i], false, (*entries)[i].path});
  // A large copy is published without its files. A fetch that comes before they are hashed waits
  // for them in serve_fetch.
  if (described->large)
    served_->publish(clip->clip_id, std::nullopt);
  else
    served_->publish(clip->clip_id, served);
  svc.record_clip(*clip, true);
  svc.set_last_local(*clip);
  if (described->large) {
    // The thread gets a weak reference and its own copies of the id and the list, so it neither
    // keeps the sync alive nor depends on this call's locals.
    auto started = spawn_os_thread("pn-clip-manifest", [weak = weak_from_this(), id = clip->clip_id, served]() mutable {
      run_manifest(std::move(weak), std::move(id), std::move(served));
    });
    if (started) {
      started->detach();
    } else if (served_->withdraw(clip->clip_id)) {
      stand_down(started.error());
    }
  }
  fan_out(*clip);
  svc.clean_staging(now);
  return clip->clip_id;
}

// Hashes the files one after another and installs the list in one go at the end. The first failure
// ends the loop and leads to a withdrawal, so a partial list is never installed.
void ClipboardSync::run_manifest(std::weak_ptr<ClipboardSync> weak, std::string clip_id,
                                 std::vector<sessions::OutgoingFile> files) {
  std::vector<sessions::OutgoingFile> hashed;
  std::optional<PnError> failure;
  for (const auto& f : files) {
    {
      // The strong reference ends with this block and is not held through a long hash. The check
      // is repeated before each file, so a clip that is no longer served costs at most the file in
      // hand.
      auto self = weak.lock();
      if (!self || !self->running() || !self->served_->serves(clip_id)) {
        failure = PnError::internal("clip superseded while hashing");
        break;
      }
    }
    auto meta = copied::hash_copied(f.path, f.desc.file_id, f.desc.size);
    if (!meta) {
      failure = meta.error();
      break;
    }
    hashed.push_back({std::move(*meta), false, f.path});
  }
  auto self = weak.lock();
  if (!self) return;
  if (!failure) {
    // Counted before the list is moved away, as the log line needs the number afterwards.
    const auto count = hashed.size();
    if (self->served_->install(clip_id, std::move(hashed)))
      log::debug(kFilesTarget, {{"clip_id", clip_id}, {"files", std::to_string(count)}},
                 "background clip manifest installed");
    return;
  }
  log::debug(kFilesTarget, {{"clip_id", clip_id}, {"error", failure->display()}}, "background clip manifest failed");
  // The sync stands down only if this clip was really withdrawn, so a late failure of an old clip
  // leaves a newer copy alone.
  if (self->served_->withdraw(clip_id)) self->stand_down(*failure);
}

// ---- fetch ----

Status ClipboardSync::fetch(const std::string& clip_id) {
  // Success does not mean the files have arrived: it is also returned when a request was just
  // sent, when one is still out and while the clip is backing off after failures.
  auto& svc = *parts_.clipboard;
  auto unknown = [&] { return fail(PnError::invalid_argument(fmt::format("no pending clipboard clip {}", clip_id))); };
  std::optional<PendingClip> done;
  std::string source;
  const bool known = svc.with_state([&](clipboard::ClipboardState& s) {
    auto* c = s.find_clip(clip_id);
    if (!c) return false;
    source = c->origin_device;
    if (auto it = s.completed.find(clip_id); it != s.completed.end()) done = it->second;
    return true;
  });
  if (!known) return unknown();
  // Staged already: every top-level path of the clip is still there.
  if (done) {
    const auto paths = svc.top_level_paths(clip_id, *done);
    // The check for an empty list is needed because all_of is true for one, and a clip with no
    // staged path would pass as complete.
    if (!paths.empty() && std::all_of(paths.begin(), paths.end(), [&](const auto& p) { return svc.fs().metadata(p).has_value(); }))
      return {};
  }
  const std::int64_t now = parts_.clock->unix_now_ms();
  // The device that copied it serves only what it copied last: a clip it
  // copied something after is gone there, and asking would wait for nothing.
  std::int64_t copied_at = 0;
  svc.with_state([&](clipboard::ClipboardState& s) {
    if (auto* c = s.find_clip(clip_id)) copied_at = c->ts_ms;
  });
  if (svc.copied_since(source, copied_at))
    return fail(PnError::from_clipboard(
        ClipboardError::of(ClipboardError::Kind::ClipGone, "the device that copied it has copied something since")));
  enum class Go : std::uint8_t { Fetch, Out, Gone };
  // The clip is looked up again because the state may have changed since the first look. Choosing
  // and marking the clip as fetching happen in one with_state call, so a second fetch finds the
  // mark and does not send another request.
  const Go go = svc.with_state([&](clipboard::ClipboardState& s) {
    auto* c = s.find_clip(clip_id);
    if (!c) return Go::Gone;
    if (clipboard::sat_sub(now, c->ts_ms) > kClipMaxAgeMs) {
      s.pending.erase(clip_id);
      s.completed.erase(clip_id);
      return Go::Gone;
    }
    if (auto it = s.pending.find(clip_id); it != s.pending.end()) {
      PendingClip& p = it->second;
      // A request counts as out up to and including its deadline. If it started at 1,000 with a
      // deadline of 30,000 ms, a call at 31,000 returns Out, while one at 31,001 goes on to the
      // failure check and may ask again.
      if (p.fetching && clipboard::sat_sub(now, p.fetch_started_ms) <= p.deadline_ms()) return Go::Out;
      if (p.failures >= kBackoffFailures && p.last_failure_ms &&
          clipboard::sat_sub(now, *p.last_failure_ms) < kFetchBackoffMs)
        return Go::Out;
      p.fetching = true;
      p.fetch_started_ms = now;
      return Go::Fetch;
    }
    auto it = s.completed.find(clip_id);
    if (it == s.completed.end()) return Go::Gone;
    // A completed clip gets this far when its staged paths are no longer all there. It goes back
    // to pending with the received files and the claim cleared, as the whole transfer runs again.
    // The value is moved out before the erase ends the iterator.
    PendingClip p = std::move(it->second);
    s.completed.erase(it);
    p.fetching = true;
    p.fetch_started_ms = now;
    p.received.clear();
    p.claimed = false;
    s.pending[clip_id] = std::move(p);
    s.trim_pending(clip_id);
    return Go::Fetch;
  });
  if (go == Go::Gone) return unknown();
  if (go == Go::Out) return {};
  // A completed clip whose files went starts over; a fetch clears an old failure.
  svc.streams().restart(clip_id);
  const auto targets = same_account_lan_targets(parts_.context->unified_rows());
  auto target = std::find_if(targets.begin(), targets.end(), [&](const LanTarget& t) { return t.device_id == source; });
  if (target == targets.end()) {
    // The clip is already marked as fetching, so the service is told that the source cannot be
    // reached before the call fails.
    svc.source_unreachable(clip_id, now);
    return fail(clip_err(ClipboardError::Kind::NoLanPath));
  }
  auto own = parts_.context->own_device_id();
  if (!own) return fail(PnError::no_account());
  auto sent = send_fetch(target->device_id, target->addr, clip_id, *own);
  if (!sent) {
    log::debug(kFilesTarget, {{"peer", source.substr(0, 16)}, {"error", sent.error().display()}},
               "clipboard fetch could not reach the source");
    svc.source_unreachable(clip_id, now);
    return fail(clip_err(ClipboardError::Kind::NoLanPath));
  }
  // The watch starts only once the request is sent, and gets the same time that was stored as the
  // fetch's start. Its long form is for clips whose own deadline exceeds the usual one.
  const bool long_deadline = svc.read_deadline_ms(clip_id) > clipboard::kFetchDeadlineMs;
  parts_.runtime->spawn(ClipboardService::expiry_watch(parts_.clipboard, now, long_deadline)).detach();
  return {};
}

Status ClipboardSync::send_fetch(const std::string& source, const std::string& addr, const std::string& clip_id,
                                 const std::string& own) {
  // Tries the cached wire first and falls back to with_wire if that send fails, since a cached
  // wire may have died unnoticed. The wire is copied out so that the cache lock is not held during
  // the blocking send.
  std::optional<ClipWire> cached;
  {
    auto cache = wire_cache_.lock();
    const std::int64_t mono = parts_.clock->monotonic_ms();
    std::erase_if(*cache, [&](const auto& kv) {
      // Ages are compared in whole seconds. With a limit of 60,000 ms, a wire stored 59,999 ms ago
      // counts as 59 and stays, and one stored 60,000 ms ago is closed and erased. This covers the
      // wires of all peers, not just the source's.
      if ((mono - kv.second.stored_ms) / 1'000 < kWireCacheAgeMs / 1'000) return false;
      kv.second.wire.transport->close();
      return true;
    });
    if (auto it = cache->find(source); it != cache->end()) cached = it->second.wire;
  }
  if (cached) {
    auto message = fetch_message(cached->session_key, clip_id, own);
    Status sent = message ? parts_.runtime->block_on(send_line(*parts_.clock, cached->transport, std::move(*message)))
                          : Status(fail(message.error()));
    if (sent) return {};
    auto cache = wire_cache_.lock();
    // Another call may have put a new wire in the cache since the send failed. Comparing the
    // transports makes sure that only the failed one is closed and erased.
    if (auto it = cache->find(source); it != cache->end() && it->second.wire.transport == cached->transport) {
      it->second.wire.transport->close();
      cache->erase(it);
    }
  }
  return with_wire(source, addr, [this, clip_id, own](ClipWire& wire) -> asio::awaitable<Status> {
    auto message = fetch_message(wire.session_key, clip_id, own);
    if (!message) co_return fail(message.error());
    co_return co_await send_line(*parts_.clock, wire.transport, std::move(*message));
  });
}

// ---- serve ----

void ClipboardSync::on_fetch(const ClipWire& wire, const control::ClipboardFetch& fetch) {
  // The clip id and the asking device's id are bound in as associated data, so a body sealed for
  // another clip or peer does not open. A fetch has no content, so a body that opens to something
  // is refused as well. Dropped fetches get no reply; the asking side has its expiry watch.
  auto body = clipboard::open_body(wire.session_key.span(), fetch.nonce, fetch.sealed,
                                   clipboard::fetch_aad(fetch.clip_id, wire.peer_device_id));
  if (body && !body->empty()) body = std::unexpected(ClipboardError::seal("fetch body must be empty"));
  if (!body) {
    log::warn(kFilesTarget, {{"error", body.error().display()}}, "clipboard fetch failed to open — dropping");
    return;
  }
  if (!running()) {
    log::debug(kFilesTarget, "clipboard fetch with nothing served — dropping");
    return;
  }
  const std::string& peer = wire.peer_device_id;
  const std::string clip_id = fetch.clip_id;
  // This hold must be given back: the early returns below release it, and once the thread runs,
  // that falls to serve_fetch.
  if (!served_->hold(clip_id)) {
    log::debug(kFilesTarget, {{"clip_id", clipboard::first_chars(clip_id, 32)}},
               "clipboard fetch names a clip we no longer serve — dropping");
    return;
  }
  const auto targets = same_account_lan_targets(parts_.context->unified_rows());
  auto target = std::find_if(targets.begin(), targets.end(), [&](const LanTarget& t) { return t.device_id == peer; });
  // The address is only checked here; the send itself is later given the peer's id.
  if (target == targets.end() || !paths::parse_socket_addr(target->addr)) {
    log::debug(kFilesTarget, {{"peer", peer.substr(0, 16)}}, "no LAN address for the peer that asked — dropping the fetch");
    served_->release(clip_id);
    return;
  }
  // Admission comes after the address check, so a fetch that could not be answered is not counted.
  // From here on finish is owed as well as release, as the failed thread start below shows.
  if (!serves_->admit(peer, clip_id, parts_.clock->unix_now_ms())) {
    log::debug(kFilesTarget, {{"peer", peer.substr(0, 16)}},
               "a clipboard serve is already in flight for this peer (or a cap / re-serve throttle is reached) — "
               "dropping the fetch");
    served_->release(clip_id);
    return;
  }
  auto started = spawn_os_thread("pn-clip-serve", [weak = weak_from_this(), clip_id, peer] {
    serve_fetch(weak, clip_id, peer);
  });
  if (!started) {
    serves_->finish(peer, clip_id, parts_.clock->unix_now_ms());
    served_->release(clip_id);
    return;
  }
  started->detach();
}

void ClipboardSync::serve_fetch(std::weak_ptr<ClipboardSync> weak, std::string clip_id, std::string peer) {
  // The wait for a manifest and the send may take long: the sync itself is
  // held only for a step at a time, what the serve needs beyond it shared.
  std::shared_ptr<clipboard::ServedClips> served;
  std::shared_ptr<clipboard::ClipServeRegistry> serves;
  std::shared_ptr<Clock> clock;
  bool run = false;
  {
    auto self = weak.lock();
    if (!self) return;
    served = self->served_;
    serves = self->serves_;
    clock = self->parts_.clock;
    run = self->running();
  }
  // Gives back both the admission and the hold taken in on_fetch. It uses only the shared parts,
  // so it works even after the sync itself is gone.
  auto end = [&] {
    serves->finish(peer, clip_id, clock->unix_now_ms());
    served->release(clip_id);
  };
  if (!run) return end();
  // For a large clip this waits for the list that run_manifest installs. The deadline is on the
  // monotonic clock, so setting the wall clock does not stretch or cut the wait.
  const auto waited = served->wait_files(clip_id, clock->monotonic_ms() + clipboard::kManifestWaitMs);
  if (waited.outcome != clipboard::ServedClips::Wait::Ready) {
    if (waited.outcome == clipboard::ServedClips::Wait::GaveUp)
      log::warn(kFilesTarget, {{"clip_id", clip_id}}, "gave up waiting for a background clip manifest — failing this paste");
    log::debug(kFilesTarget, {{"clip_id", clip_id}}, "the clip a fetch asked for is no longer servable — dropping");
    return end();
  }
  std::shared_ptr<ClipboardContext> context;
  {
    // The sync may have stopped or gone during the wait, so it is asked again. Only the context is
    // kept past this block, and the send does not hold the sync.
    auto self = weak.lock();
    if (self && self->running()) context = self->parts_.context;
  }
  if (!context) return end();
  auto sent = context->send_clip_files(peer, waited.files);
  if (!sent)
    log::debug(kFilesTarget, {{"peer", peer.substr(0, 16)}, {"error", sent.error().display()}},
               "clipboard file serve failed");
  // Runs after a failed send too, and not before the send returns, so the clip stays held while
  // its files are being sent.
  end();
}

}  // namespace pn::clipboard_sync

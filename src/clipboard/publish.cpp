/*
 * Moves local copies to the core and fetches remote files, keeping the callers from waiting on
 * either. publish_in_order feeds a queue that one worker at a time empties through run_lane;
 * fetches get a thread each through spawn_worker and have no order among them. Images are first
 * written to disk by stage_image and from there take the same way as copied files. Errors from the
 * core end in report_publish_result, and nothing is retried.
 */
#include "clipboard/publish.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <system_error>

#include "clipboard/focus.hpp"
#include "domain/named_mutex.hpp"
#include "events/emitter.hpp"
#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "platform/thread/os_thread.hpp"
#include "runtime/core_session/core_session.hpp"
#include "runtime/core_session/verbs/local.hpp"
#include "services/clipboard/clipboard_service.hpp"

namespace pn::desktop::clipboard {

namespace {

struct PublishLane {
  std::deque<std::function<void()>> waiting;
  // Changed under the lane's lock together with the queue, so at most one worker runs at a time.
  bool worker = false;  // a worker runs the waiting jobs
};
Mutex<PublishLane> lane{"clip publish lane lock"};

void run_lane() {
  while (true) {
    std::function<void()> job;
    {
      auto l = lane.lock();
      if (l->waiting.empty()) {
        // Cleared under the same lock that found the queue empty. A job pushed later then sees no
        // worker and starts one; with a gap between the two steps it could be left waiting.
        l->worker = false;
        return;
      }
      job = std::move(l->waiting.front());
      l->waiting.pop_front();
    }
    // Run without the lock, so new copies can be queued while a slow publish is under way.
    job();
  }
}

}  // namespace

void publish_in_order(std::function<void()> job) {
  {
    auto l = lane.lock();
    // The job already running is not in the queue and is not counted. With 64 waiting, the next
    // one pushes out the oldest and 64 wait again.
    if (l->waiting.size() >= kMaxQueuedPublishes) {
      l->waiting.pop_front();
      pn::log::debug(log_targets::desktop_lib_clipboard_publish,
                     "an older local copy waiting to be published is dropped: {} newer ones wait", kMaxQueuedPublishes);
    }
    l->waiting.push_back(std::move(job));
    // The running worker takes the lock again before it ends, so it will find this job.
    if (l->worker) return;
    l->worker = true;
  }
  auto started = spawn_os_thread(kPublishThread, run_lane);
  if (!started) {
    pn::log::warn(log_targets::desktop_lib_clipboard_publish, "spawn {} thread: {}", kPublishThread,
                  started.error().display());
    // Other callers may have queued jobs since the lock was let go, relying on this worker; those
    // are dropped too. Clearing the flag lets the next copy try a new thread.
    auto l = lane.lock();
    l->waiting.clear();
    l->worker = false;
    return;
  }
  started->detach();
}

void spawn_worker(std::string name, std::function<void()> body) {
  auto started = spawn_os_thread(name, std::move(body));
  if (!started) {
    pn::log::warn(log_targets::desktop_lib_clipboard_publish, "spawn {} thread: {}", name, started.error().display());
    return;
  }
  started->detach();
}

bool file_clip_allowed(AppHandle& app, std::int64_t now_ms) {
  if (focus_allows_clipboard(now_ms)) return true;
  pn::log::info(log_targets::desktop_lib_clipboard_publish,
                "file clip ignored: pellun has not been focused in the last {} ms (a background app may have set "
                "the clipboard)",
                kFocusWindowMs);
  events::emit_event(app, "onClipboardFileBlocked");
  return false;
}

void report_publish_result(const PnError& error) {
  // Protocol errors are the core's ordinary refusals of a clip, so they stay out of the warnings.
  if (error.kind() == ErrorKind::Protocol) {
    pn::log::debug(log_targets::desktop_lib_clipboard_publish, "clipboard publish refused: {}", error.display());
  } else {
    pn::log::warn(log_targets::desktop_lib_clipboard_publish, "clipboard publish failed: {}", error.display());
  }
}

void publish_text_clip(const std::string& text, const std::shared_ptr<CoreSession>& core) {
  if (auto r = core->clipboard_sync().publish_text(text); !r) report_publish_result(r.error());
  pn::log::debug(kClipboardTarget, "a local text copy of {} bytes went through the core's publish", text.size());
}

void publish_file_clip(const std::vector<std::string>& paths, const std::shared_ptr<CoreSession>& core) {
  std::vector<std::filesystem::path> copied(paths.begin(), paths.end());
  auto id = core->clipboard_sync().publish_files(copied);
  if (!id) {
    report_publish_result(id.error());
    return;
  }
  // An empty id is a publish that succeeded without making a clip.
  pn::log::debug(log_targets::desktop_lib_clipboard_publish,
                 "a copy of {} path(s) went through the core's files publish (clip {})", paths.size(),
                 id->empty() ? std::string("none") : *id);
}

void fetch_clip_eagerly(const std::weak_ptr<CoreSession>& core, const std::string& clip_id, std::int64_t now_ms) {
  if (!focus_allows_clipboard(now_ms)) {
    pn::log::info(log_targets::desktop_lib_clipboard_publish,
                  "clip {} not fetched: pellun has not been focused in the last {} ms", clip_id, kFocusWindowMs);
    return;
  }
  // The worker gets a strong reference, which keeps the session alive until the fetch returns; a
  // session already gone means there is nothing to do.
  auto session = core.lock();
  if (!session) return;
  spawn_worker(kPublishThread, [clip_id, session] {
    if (auto r = session->clipboard_sync().fetch(clip_id); !r) report_publish_result(r.error());
  });
}

std::optional<std::filesystem::path> stage_image(std::span<const std::uint8_t> bytes, const std::string& extension,
                                                 const std::filesystem::path& data_dir) {
  const std::filesystem::path dir = data_dir / kOutboundDir;
  std::error_code ec;
  // Removes what the last image left, so the directory holds one image at a time. Its error is not
  // looked at: the next call sets ec anew.
  std::filesystem::remove_all(dir, ec);
  // The error code is tested and not the result, which is also false when the directory already
  // exists.
  if (std::filesystem::create_directories(dir, ec); ec) {
    pn::log::warn(log_targets::desktop_lib_clipboard_publish, "clipboard image temp dir: {}", ec.message());
    return std::nullopt;
  }
  const std::filesystem::path path = dir / ("clipboard." + extension);
  std::filesystem::remove(path, ec);
  // The file must be new and must not be a link, so an entry that turned up at this path makes the
  // open fail and is not written through. Mode 0600 keeps the image to the user.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    pn::log::warn(log_targets::desktop_lib_clipboard_publish, "write clipboard image: {}", std::strerror(errno));
    return std::nullopt;
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A write may take fewer bytes than asked, so the loop goes on from where the last one
    // stopped.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      pn::log::warn(log_targets::desktop_lib_clipboard_publish, "write clipboard image: {}", std::strerror(errno));
      ::close(fd);
      return std::nullopt;
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return path;
}

void stage_and_publish_image(std::span<const std::uint8_t> bytes, const std::string& extension,
                             const std::filesystem::path& data_dir, const std::shared_ptr<CoreSession>& core) {
  auto path = stage_image(bytes, extension, data_dir);
  if (!path) return;
  publish_file_clip({path->string()}, core);
}

}  // namespace pn::desktop::clipboard

/*
 * Runs the installed provider on a detached thread and waits a limited time for its answer. The
 * caller and the worker share one heap-allocated Answer, so either may leave first. An empty
 * result covers every way this can fail, from no provider and no thread to a late or empty answer,
 * and tells the caller to fall back.
 */
#include "clipboard/placeholder_lane.hpp"

#include <condition_variable>
#include <mutex>

#include "domain/named_mutex.hpp"
#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "platform/thread/os_thread.hpp"

namespace pn::desktop::clipboard {

namespace {

Mutex<PlaceholderProvider> provider_slot{"clip placeholder provider lock"};

// The one-shot answer between the preparing thread and the waiting one;
// shared, so a late answer lands in a box nobody reads any more.
struct Answer {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::optional<PlaceholderOffer> offer;
};

}  // namespace

void set_placeholder_provider(PlaceholderProvider provider) { *provider_slot.lock() = std::move(provider); }

std::optional<PlaceholderOffer> prepare_placeholders(std::weak_ptr<CoreSession> core, const std::string& clip_id,
                                                     std::chrono::milliseconds wait) {
  // Copied out, so the slot's lock is not held during the wait and the provider can be replaced
  // meanwhile.
  PlaceholderProvider provider = *provider_slot.lock();
  if (!provider) return std::nullopt;
  auto answer = std::make_shared<Answer>();
  // Taken before the thread starts, so a slow start uses up part of the wait.
  const auto start = std::chrono::steady_clock::now();
  auto started = spawn_os_thread(kPlaceholderThread, [answer, provider, core, clip_id] {
    auto offer = provider(core, clip_id);
    {
      std::lock_guard l(answer->mutex);
      answer->offer = std::move(offer);
      // Set under the mutex the waiter checks it with, so the notice cannot fall between its check
      // and its sleep.
      answer->done = true;
    }
    answer->cv.notify_all();
  });
  if (!started) {
    pn::log::warn(log_targets::desktop_lib_clipboard, "spawn {} thread: {}", kPlaceholderThread,
                  started.error().display());
    return std::nullopt;
  }
  started->detach();
  std::unique_lock l(answer->mutex);
  if (!answer->cv.wait_until(l, start + wait, [&] { return answer->done; })) {
    pn::log::info(log_targets::desktop_lib_clipboard,
                  "clip {}: the placeholder lane did not answer in {} ms; fetching its files first (its placeholders, "
                  "if any, are the next sweep's)",
                  clip_id, wait.count());
    return std::nullopt;
  }
  // The waiter may itself wake late and find an answer; the time is checked again so that one past
  // the limit counts as none. With a wait of 1000 ms, 999 is taken and 1000 is not.
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  if (took >= wait) {
    pn::log::info(log_targets::desktop_lib_clipboard,
                  "clip {}: the placeholder lane took {} ms; fetching its files first", clip_id, took.count());
    return std::nullopt;
  }
  return std::move(answer->offer);
}

}  // namespace pn::desktop::clipboard

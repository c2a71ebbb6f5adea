#include "clipboard/watcher.hpp"

#include <atomic>
#include <system_error>
#include <utility>

#include "clipboard/placeholder_lane.hpp"
#include "clipboard/publish.hpp"
#include "clipboard/system_clipboard.hpp"
#include "domain/named_mutex.hpp"
#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "platform/clock/clock.hpp"
#include "shell/clipboard/held_clip.hpp"
#include "shell/clipboard/placeholder_install.hpp"

namespace pn::desktop::clipboard {

namespace {

std::atomic<bool> installed{false};
Mutex<std::shared_ptr<SystemClipboard>> running{"clip watcher lock"};

struct Install {
  std::shared_ptr<AppHandle> app;
  std::optional<std::filesystem::path> data_dir;
  std::weak_ptr<CoreSession> core;
};

void on_local_clip(const Install& in, LocalClip clip) {
  auto core = in.core.lock();
  if (!core) return;
  if (auto* text = std::get_if<LocalText>(&clip)) {
    if (text->text.empty()) return;
    publish_in_order([t = std::move(text->text), core] { publish_text_clip(t, core); });
    return;
  }
  const std::int64_t now = system_clock()->unix_now_ms();
  if (auto* files = std::get_if<LocalFiles>(&clip)) {
    if (files->paths.empty() || !file_clip_allowed(*in.app, now)) return;
    publish_in_order([p = std::move(files->paths), core] { publish_file_clip(p, core); });
    return;
  }
  auto& image = std::get<LocalImage>(clip);
  if (!file_clip_allowed(*in.app, now) || !in.data_dir) return;
  publish_in_order([i = std::move(image), dir = *in.data_dir, core] {
    stage_and_publish_image(i.bytes, i.extension, dir, core);
  });
}

}  // namespace

void install_watcher(std::shared_ptr<AppHandle> app, std::optional<std::filesystem::path> data_dir,
                     std::weak_ptr<CoreSession> core) {
  if (installed.exchange(true)) return;
  if (data_dir) {
    std::error_code ec;
    std::filesystem::remove_all(*data_dir / kOutboundDir, ec);
  }
  auto in = std::make_shared<Install>(Install{std::move(app), std::move(data_dir), std::move(core)});
  SystemClipboardHooks hooks;
  hooks.foreign_change = [] { *held_clip().lock() = std::nullopt; };
  hooks.local_clip = [in](LocalClip clip) { on_local_clip(*in, std::move(clip)); };
  std::string why;
  auto clip = SystemClipboard::start({}, std::move(hooks), &why);
  if (!clip) {
    pn::log::warn(log_targets::desktop_lib_clipboard_watcher,
                  "no system clipboard ({}); clipboard sharing watches nothing in this process", why);
    return;
  }
  *running.lock() = std::move(clip);
  // Remote files on demand where this machine can mount them.
  if (auto mount = install_placeholder_lane(in->app)) {
    set_placeholder_provider([mount = std::move(*mount)](std::weak_ptr<CoreSession> core,
                                                         const std::string& clip_id) -> std::optional<PlaceholderOffer> {
      auto mounted = mount(std::move(core), clip_id);
      if (!mounted) return std::nullopt;
      return PlaceholderOffer{std::move(mounted->paths), std::move(mounted->mount_id)};
    });
  }
}

std::shared_ptr<SystemClipboard> system_clipboard() { return *running.lock(); }

void stop_watcher() {
  std::shared_ptr<SystemClipboard> clip = std::exchange(*running.lock(), nullptr);
  if (!clip) return;
  clip->stop();
  // Installed with the clipboard: its evictions must not hold the exit.
  stop_placeholder_evictions();
}

bool set_text(std::string_view text) {
  auto clip = system_clipboard();
  if (!clip) {
    pn::log::debug(log_targets::desktop_lib_clipboard_watcher, "no system clipboard; a text was not put on it");
    return false;
  }
  *held_clip().lock() = std::nullopt;
  clip->offer(text_formats(text));
  return true;
}

bool write_file_drop(const std::vector<std::string>& paths) {
  auto clip = system_clipboard();
  if (!clip || paths.empty()) return false;
  *held_clip().lock() = std::nullopt;
  clip->offer(file_drop_formats(paths));
  return true;
}

bool offer_lazy(std::shared_ptr<LazyOffer> offer) {
  auto clip = system_clipboard();
  if (!clip || !offer) return false;
  *held_clip().lock() = std::nullopt;
  clip->offer_lazy(std::move(offer));
  return true;
}

std::string read_text(std::chrono::milliseconds limit) {
  auto clip = system_clipboard();
  if (!clip) return {};
  auto text = clip->read_text(limit);
  if (!text) {
    pn::log::debug(log_targets::desktop_lib_clipboard_watcher, "clipboard busy; skipping this update");
    return {};
  }
  return std::move(*text);
}

}  // namespace pn::desktop::clipboard

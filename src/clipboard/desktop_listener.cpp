#include "clipboard/desktop_listener.hpp"

#include <filesystem>

#include "clipboard/data_object_offer.hpp"
#include "clipboard/focus.hpp"
#include "clipboard/placeholder_lane.hpp"
#include "clipboard/publish.hpp"
#include "clipboard/watcher.hpp"
#include "events/emitter.hpp"
#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "platform/clock/clock.hpp"
#include "shell/clipboard/held_clip.hpp"

namespace pn::desktop {

namespace {

// Tells the page that the held clip failed.
class PageFailure final : public clipboard::ClipFailureReporter {
 public:
  PageFailure(std::shared_ptr<AppHandle> app, std::string clip_id) : app_(std::move(app)), clip_id_(std::move(clip_id)) {}
  void report(std::string_view code) override {
    Json payload = Json::object();
    payload["clipId"] = clip_id_;
    payload["error"] = std::string(code);
    events::emit_event(*app_, "onClipboardFailed", payload);
  }

 private:
  std::shared_ptr<AppHandle> app_;
  std::string clip_id_;
};

clipboard::DataObjectHooks object_hooks(std::weak_ptr<CoreSession> core) {
  clipboard::DataObjectHooks hooks;
  hooks.focus_allows = [] { return clipboard::focus_allows_clipboard(system_clock()->unix_now_ms()); };
  hooks.remount = [core](std::string_view clip_id) -> std::optional<clipboard::MountedClip> {
    auto again = clipboard::prepare_placeholders(core, std::string(clip_id));
    if (!again) return std::nullopt;
    return clipboard::MountedClip{std::move(again->paths), std::move(again->mount_id)};
  };
  hooks.fetch_eagerly = [core](std::string_view clip_id) {
    clipboard::fetch_clip_eagerly(core, std::string(clip_id), system_clock()->unix_now_ms());
  };
  // The staged files then replace the offer (FilesReady finds no held clip).
  hooks.clear_offers = [](std::string_view clip_id) {
    auto held = clipboard::held_clip().lock();
    if (held->has_value() && (*held)->clip_id == clip_id) *held = std::nullopt;
  };
  return hooks;
}

}  // namespace

// Placeholders when the lane answers in time, offered through the clip's
// data object (which judges every paste), else the files fetched first and
// put on the clipboard once staged (FilesReady).
void ClipboardListener::offer_files(const std::string& clip_id) {
  if (auto offer = clipboard::prepare_placeholders(core_, clip_id)) {
    auto sink = std::make_shared<PageFailure>(app_, clip_id);
    bool written = false;
    if (auto files = source_->file_list(clip_id)) {
      written = clipboard::offer_lazy(std::make_shared<clipboard::DataObjectOffer>(clipboard::DataObjectOfferInit{
          clip_id, std::move(*files), clipboard::MountedClip{offer->paths, offer->mount_id}, source_, sink,
          system_clock(), object_hooks(core_)}));
    } else {
      written = clipboard::write_file_drop(offer->paths);
    }
    if (written) {
      *clipboard::held_clip().lock() = clipboard::HeldClip{clip_id, source_, sink};
      pn::log::debug(log_targets::desktop_lib_clipboard, "clip {} offered as {} placeholder path(s)", clip_id,
                     offer->paths.size());
    } else {
      pn::log::warn(log_targets::desktop_lib_clipboard,
                    "clip {}: the file list write did not land; its {} placeholder path(s) are not offered (the "
                    "previous clip keeps the clipboard)",
                    clip_id, offer->paths.size());
    }
    return;
  }
  clipboard::fetch_clip_eagerly(core_, clip_id, system_clock()->unix_now_ms());
}

void ClipboardListener::on_clipboard_event(const pn::clipboard::ClipboardEvent& event) {
  namespace ev = pn::clipboard::event;
  if (const auto* text = std::get_if<ev::Text>(&event)) {
    clipboard::set_text(text->text);
    Json payload = Json::object();
    payload["clipId"] = text->clip_id;
    payload["originDevice"] = text->origin_device;
    payload["text"] = text->text;
    events::emit_event(*app_, "onClipboardText", payload);
  } else if (const auto* pending = std::get_if<ev::FilesPending>(&event)) {
    offer_files(pending->clip_id);
    Json files = Json::array();
    for (const auto& f : pending->files) files.push_back(Json{{"name", f.file_name}, {"size", f.size}});
    Json payload = Json::object();
    payload["clipId"] = pending->clip_id;
    payload["originDevice"] = pending->origin_device;
    payload["files"] = std::move(files);
    events::emit_event(*app_, "onClipboardFilesPending", payload);
  } else if (const auto* ready = std::get_if<ev::FilesReady>(&event)) {
    const bool offered = [&] {
      auto held = clipboard::held_clip().lock();
      return held->has_value() && (*held)->clip_id == ready->clip_id;
    }();
    std::vector<std::string> paths;
    std::size_t folders = 0;
    for (const auto& p : ready->paths) {
      paths.push_back(p.string());
      std::error_code ec;
      if (std::filesystem::is_directory(p, ec)) ++folders;
    }
    if (offered) {
      pn::log::debug(log_targets::desktop_lib_clipboard, "clip {} staged; the paste-stream offer stands",
                     ready->clip_id);
    } else {
      (void)clipboard::write_file_drop(paths);
    }
    Json payload = Json::object();
    payload["clipId"] = ready->clip_id;
    payload["localPaths"] = paths;
    // The page says "folder" for a copied folder.
    payload["folders"] = folders;
    events::emit_event(*app_, "onClipboardFilesReady", payload);
  } else if (const auto* failed = std::get_if<ev::Failed>(&event)) {
    pn::log::debug(log_targets::desktop_lib_clipboard, "clipboard clip {} failed: {}", failed->clip_id, failed->error);
    Json payload = Json::object();
    payload["clipId"] = failed->clip_id;
    payload["error"] = failed->error;
    events::emit_event(*app_, "onClipboardFailed", payload);
  } else {
    events::emit_event(*app_, "onClipboardHistoryChanged");
  }
}

}  // namespace pn::desktop

#include "clipboard/desktop_listener.hpp"

#include "clipboard/watcher.hpp"
#include "events/emitter.hpp"
#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "shell/clipboard/held_clip.hpp"

namespace pn::desktop {

namespace {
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
    // Neither the placeholder nor the eager lane exists in this program
    // yet: the clip stays listed, nothing goes on the clipboard.
    pn::log::info(log_targets::desktop_lib_clipboard,
                  "clip {}: its {} file(s) are not offered on the clipboard (files clips are not built)",
                  pending->clip_id, pending->files.size());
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
    for (const auto& p : ready->paths) paths.push_back(p.string());
    if (offered) {
      pn::log::debug(log_targets::desktop_lib_clipboard, "clip {} staged; the paste-stream offer stands",
                     ready->clip_id);
    } else {
      (void)clipboard::write_file_drop(paths);
    }
    Json payload = Json::object();
    payload["clipId"] = ready->clip_id;
    payload["localPaths"] = paths;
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

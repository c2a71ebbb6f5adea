#pragma once
// The desktop's clipboard listener: a remote text goes on the system
// clipboard at once, a files clip is offered as placeholders or fetched
// first (its staged paths then put on the clipboard), and every clip event
// reaches the page ("onClipboardText", "onClipboardFilesPending",
// "onClipboardFilesReady", "onClipboardFailed", "onClipboardHistoryChanged").
// Called on the core's threads; holds the core weakly.

#include <memory>

#include "clipboard/core_clip_source.hpp"
#include "events/app_handle.hpp"
#include "services/clipboard/clipboard_service.hpp"

namespace pn {
class CoreSession;
}

namespace pn::desktop {

class ClipboardListener final : public pn::clipboard::ClipboardListener {
 public:
  ClipboardListener(std::shared_ptr<AppHandle> app, std::weak_ptr<CoreSession> core)
      : app_(std::move(app)), core_(std::move(core)), source_(std::make_shared<clipboard::CoreClipSource>(core_)) {}
  void on_clipboard_event(const pn::clipboard::ClipboardEvent& event) override;

 private:
  void offer_files(const std::string& clip_id);

  std::shared_ptr<AppHandle> app_;
  std::weak_ptr<CoreSession> core_;
  // What a held placeholder offer reads through.
  std::shared_ptr<clipboard::CoreClipSource> source_;
};

}  // namespace pn::desktop

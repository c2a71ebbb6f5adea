#include "shell/clipboard/placeholder_install.hpp"

#include "clipboard/core_clip_source.hpp"
#include "domain/named_mutex.hpp"
#include "events/paste_progress.hpp"
#include "shell/clipboard/paste_progress_sink.hpp"
#include "shell/clipboard/placeholder_lane.hpp"

namespace pn::desktop::clipboard {

namespace {

// The core's clip streams for the mounts: one source per core, kept while
// it is the core the clips come from, since mounts hold their source weakly.
struct Sources {
  std::weak_ptr<CoreSession> core;
  std::shared_ptr<CoreClipSource> source;
};

}  // namespace

std::optional<PlaceholderMount> install_placeholder_lane(std::shared_ptr<AppHandle> app) {
  auto lane = process_placeholder_lane();
  if (!lane) return std::nullopt;
  set_paste_progress_sink(std::make_shared<ProgressSink>([app](const PasteProgress& p) {
    events::emit_clipboard_paste_progress(*app, p.item_id, p.name, p.size, p.bytes, p.phase, p.error);
  }));
  auto sources = std::make_shared<pn::Mutex<Sources>>("placeholder sources lock");
  return PlaceholderMount([lane, sources](std::weak_ptr<CoreSession> core, const std::string& clip_id) {
    std::shared_ptr<CoreClipSource> source;
    {
      auto s = sources->lock();
      if (!s->source || s->core.owner_before(core) || core.owner_before(s->core))
        *s = Sources{core, std::make_shared<CoreClipSource>(core)};
      source = s->source;
    }
    return lane->offer(source, clip_id);
  });
}

void stop_placeholder_evictions() {
  if (auto lane = process_placeholder_lane()) lane->hydrations().stop_evictions();
}

}  // namespace pn::desktop::clipboard

#pragma once
// The placeholder lane joined to the program: the process's lane, paste
// progress sent to the page as "onClipboardPasteProgress", and the mount of
// a remote files clip read through the core's clip streams.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "events/app_handle.hpp"
#include "shell/clipboard/clip_items.hpp"

namespace pn {
class CoreSession;
}

namespace pn::desktop::clipboard {

// Mounts a clip's files as placeholders for an offer placed now: the paths
// to offer, or nothing (the clip takes another lane).
using PlaceholderMount =
    std::function<std::optional<MountedClip>(std::weak_ptr<CoreSession> core, const std::string& clip_id)>;

// Nothing when the lane cannot be had (no runtime folder, no FUSE; logged).
std::optional<PlaceholderMount> install_placeholder_lane(std::shared_ptr<AppHandle> app);

// The process is ending: the installed lane's evictions waiting out their
// delay end now (Hydrations::stop_evictions). Only after an install.
void stop_placeholder_evictions();

}  // namespace pn::desktop::clipboard

#pragma once
// The clipboard item whose files this device currently offers (the held
// clip), and what a paste needs of the core's clip streams. The clipboard
// integration fills the slot when it puts a remote clip's files on the system
// clipboard and empties it when that offer is cleared; the paste only reads it.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/clipboard/promise_plan.hpp"
#include "domain/named_mutex.hpp"
#include "domain/pn_error.hpp"

namespace pn::desktop::clipboard {

// The core's clip stream table and fetch, as the paste calls them.
class ClipSource {
 public:
  virtual ~ClipSource() = default;
  // The clip's streamable files (relative "/" paths, sizes); fails when the
  // table does not know the clip.
  virtual pn::Result<std::vector<promise_plan::AnnouncedFile>> file_list(std::string_view clip_id) = 0;
  // Starts fetching the clip's files from the device that copied them.
  virtual pn::Status clipboard_fetch(std::string_view clip_id) = 0;
  // Blocks until bytes at `offset` arrived; copies at most buf.size(); 0 at the end.
  virtual pn::Result<std::size_t> read_at(std::string_view clip_id, std::string_view path, std::uint64_t offset,
                                          std::span<std::uint8_t> buf) = 0;
};

// Tells the page that a held clip failed ("clip-expired", "clip-paste-failed").
// Callable from any thread.
class ClipFailureReporter {
 public:
  virtual ~ClipFailureReporter() = default;
  virtual void report(std::string_view code) = 0;
};

struct HeldClip {
  std::string clip_id;
  std::weak_ptr<ClipSource> session;
  std::shared_ptr<ClipFailureReporter> reporter;
};

using HeldClipSlot = pn::Mutex<std::optional<HeldClip>>;

// The process-wide slot, "clipboard held lock".
HeldClipSlot& held_clip();

}  // namespace pn::desktop::clipboard

#pragma once
// Local clip publication: the clips another program copied are published
// one after another, in the order they were copied, on a worker thread
// "pn-clipboard-publish", so the clipboard thread never waits for the core
// and an older copy never reaches the debounce after a newer one. Text goes through the core's publish (enabled switch,
// echo and repeat check, size limit, debounce, history, fan-out); file
// lists and images pass the focus gate first, images staged as one file,
// then go through the core's files publish. Remote files clips are fetched
// first on a worker when no placeholders are offered.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "domain/pn_error.hpp"
#include "events/app_handle.hpp"

namespace pn {
class CoreSession;
}

namespace pn::desktop::clipboard {

inline constexpr const char* kPublishThread = "pn-clipboard-publish";
inline constexpr std::string_view kOutboundDir = "clipboard-outbound";

// Starts a named, unjoined thread; when it cannot start, warns "spawn {}
// thread: {}" and drops the body.
void spawn_worker(std::string name, std::function<void()> body);

// Runs `job` after every job handed in before it, one at a time, on a
// worker "pn-clipboard-publish" that ends when none is left. At most
// kMaxQueuedPublishes wait: past that the oldest waiting one is dropped
// (the debounce would keep only the newest of such a burst anyway).
inline constexpr std::size_t kMaxQueuedPublishes = 64;
void publish_in_order(std::function<void()> job);

// The focus gate of a file or image clip: a refusal is logged and raises
// "onClipboardFileBlocked" (which brings the main window forward).
bool file_clip_allowed(AppHandle& app, std::int64_t now_ms);

// Worker bodies.
void publish_text_clip(const std::string& text, const std::shared_ptr<CoreSession>& core);
void publish_file_clip(const std::vector<std::string>& paths, const std::shared_ptr<CoreSession>& core);
// The eager lane: while the focus rule holds, the clip's files are fetched
// on a worker; the core reports them staged (FilesReady).
void fetch_clip_eagerly(const std::weak_ptr<CoreSession>& core, const std::string& clip_id, std::int64_t now_ms);
void stage_and_publish_image(std::span<const std::uint8_t> bytes, const std::string& extension,
                             const std::filesystem::path& data_dir, const std::shared_ptr<CoreSession>& core);

// Writes the image as "clipboard.{ext}" in a fresh "clipboard-outbound" of
// the data directory; nothing (warned) when it cannot.
std::optional<std::filesystem::path> stage_image(std::span<const std::uint8_t> bytes, const std::string& extension,
                                                 const std::filesystem::path& data_dir);

// A refused clip (Protocol) at debug level, any other failure as a warning.
void report_publish_result(const PnError& error);

}  // namespace pn::desktop::clipboard

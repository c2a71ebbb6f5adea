#pragma once
// What a remote files clip offers a paste target, and what it answers: a
// file group descriptor and one stream per file (the stream lane), the
// placeholder paths as a file drop with a preferred drop effect when the
// files are mounted (the placeholder lane), and for a single image file
// its bytes under image formats (the content lane). Every read is judged:
// none in the first 1500 ms after the offer (a clipboard manager, not a
// paste), none while the focus rule fails (the clip's sink hears
// "clip-blocked" at most every 2000 ms of offer time). Platform-neutral:
// a selection owner asks it what to answer.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/clipboard/clip_items.hpp"
#include "shell/clipboard/com_result.hpp"
#include "shell/clipboard/copy_dialog.hpp"
#include "shell/clipboard/held_clip.hpp"
#include "shell/clipboard/paste_stream.hpp"
#include "shell/clipboard/promise_plan.hpp"

namespace pn {
class Clock;
}

namespace pn::desktop::clipboard {

inline constexpr std::uint32_t kCfHdrop = 15;
inline constexpr std::uint32_t kTymedHGlobal = 1;
inline constexpr std::uint32_t kTymedIStream = 4;
inline constexpr std::uint32_t kDataDirGet = 1;
inline constexpr std::uint32_t kDropEffectCopy = 1;

// The registered format ids; 0 where a registration failed.
struct ClipFormatIds {
  std::uint32_t file_group_descriptor = 0;
  std::uint32_t file_contents = 0;
  std::uint32_t preferred_drop_effect = 0;
};

struct FormatRequest {
  std::uint32_t cf = 0;
  std::uint32_t tymed = 0;
  std::int32_t lindex = -1;
};

struct FormatEntry {
  std::uint32_t cf = 0;
  std::uint32_t tymed = 0;
  friend bool operator==(const FormatEntry&, const FormatEntry&) = default;
};

struct Medium {
  std::uint32_t tymed = 0;
  std::vector<std::uint8_t> global;
  std::shared_ptr<ClipFileStream> stream;
};

struct ContentLane {
  std::vector<std::uint32_t> formats;
  std::string path;
  std::uint64_t size = 0;
};

// What the object asks of the rest of the clipboard integration.
struct DataObjectHooks {
  std::function<bool()> focus_allows;
  // paste_mount again, for placeholders deleted under a live offer.
  std::function<std::optional<MountedClip>(std::string_view clip_id)> remount;
  // Fetches the clip eagerly (the files then go on the clipboard as files).
  std::function<void(std::string_view clip_id)> fetch_eagerly;
  // The queued offers of this clip give way to the eager fetch.
  std::function<void(std::string_view clip_id)> clear_offers;
  // A copy dialog for a streamed file; nullptr for none.
  std::function<std::shared_ptr<CopyDialog>(std::string_view path, std::uint64_t size)> make_dialog;
};

struct ClipDataObjectInit {
  std::string clip_id;
  std::vector<promise_plan::AnnouncedFile> files;
  std::vector<std::uint8_t> file_group_descriptor;
  std::optional<MountedClip> placeholders;
  std::optional<ContentLane> content;
  std::weak_ptr<ClipSource> core;
  std::shared_ptr<ClipFailureReporter> sink;
  std::shared_ptr<pn::Clock> clock;
  ClipFormatIds ids;
  DataObjectHooks hooks;
};

class ClipDataObject {
 public:
  // The offer time is now.
  explicit ClipDataObject(ClipDataObjectInit init);

  ComResult get_data(const FormatRequest* format, Medium* medium);
  ComResult query_get_data(const FormatRequest* format) const;
  ComResult enum_format_etc(std::uint32_t direction, std::vector<FormatEntry>* out);
  ComResult get_data_here() const { return ComResult::NotImpl; }
  ComResult get_canonical_format_etc() const { return ComResult::NotImpl; }
  ComResult set_data() const { return ComResult::NotImpl; }
  ComResult advise() const { return ComResult::AdviseNotSupported; }

 private:
  std::int64_t elapsed_ms() const;
  ComResult paste_guard(std::int64_t elapsed);
  ComResult still_streamable();
  ComResult read_content(Medium* medium);
  ComResult placeholder_drop(Medium* medium, std::int64_t elapsed);
  ComResult eager_fallback(std::int64_t elapsed);

  ClipDataObjectInit init_;
  std::int64_t offer_ms_ = 0;
  std::atomic<std::uint64_t> next_report_ms_{0};
};

}  // namespace pn::desktop::clipboard

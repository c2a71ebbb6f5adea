#pragma once
// The system clipboard on its own thread: a connection of its own to the
// display, an unmapped window that hears every change of the clipboard's
// owner, reads what another program copied, and owns the clipboard for what
// this program puts there (serving it lazily, in chunks when it is large).
// Other threads queue offers and wake it; it never waits on the network.
// The X11 implementation is system_clipboard_x11.cpp.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pn::desktop::clipboard {

// What another program copied.
struct LocalText {
  std::string text;
};
struct LocalFiles {
  std::vector<std::string> paths;
};
struct LocalImage {
  std::vector<std::uint8_t> bytes;
  std::string extension;  // "png" or "bmp"
};
using LocalClip = std::variant<LocalText, LocalFiles, LocalImage>;

// One format this program offers: its target name and its bytes.
struct OfferedFormat {
  std::string target;
  std::string bytes;
};

// An offer answered when a paste asks (a remote clip's files): the
// clipboard thread hands every request for it to a worker thread of its
// own, since an answer may wait for bytes still on their way.
class LazyOffer {
 public:
  virtual ~LazyOffer() = default;
  // The target names offered now; nothing refuses the request.
  virtual std::optional<std::vector<std::string>> targets() = 0;
  // The bytes of one target; nothing refuses the request.
  virtual std::optional<std::string> answer(std::string_view target) = 0;
};

struct SystemClipboardHooks {
  // A change made by another program, before anything is read: what this
  // program offered is no longer on the clipboard. On the clipboard thread.
  std::function<void()> foreign_change;
  // What it copied, once read (empty texts and lists included). On the
  // clipboard thread; must not block.
  std::function<void(LocalClip)> local_clip;
};

struct SystemClipboardOptions {
  std::string display;              // empty: the environment's
  std::size_t chunk_bytes = 0;      // 0: from the display's request limit
  std::chrono::milliseconds step_limit{2000};  // one answer of another owner
};

class SystemClipboard {
 public:
  virtual ~SystemClipboard() = default;

  // The running clipboard thread, or nullptr when there is no display (the
  // reason is logged by the caller).
  static std::shared_ptr<SystemClipboard> start(SystemClipboardOptions options, SystemClipboardHooks hooks,
                                                std::string* why_not = nullptr);

  // Replaces the clipboard's contents with these formats (the last offer
  // queued wins). From any thread; answers at once.
  virtual void offer(std::vector<OfferedFormat> formats) = 0;
  // The same for an offer answered on request.
  virtual void offer_lazy(std::shared_ptr<LazyOffer> offer) = 0;
  // The text on the clipboard (UTF8_STRING), or nothing when none came
  // within `limit`.
  virtual std::optional<std::string> read_text(std::chrono::milliseconds limit) = 0;
  // Ends the thread (tests; the program's runs for the process's life).
  virtual void stop() = 0;
};

// The formats of a text: UTF8_STRING and text/plain;charset=utf-8, NUL
// characters left out.
std::vector<OfferedFormat> text_formats(std::string_view text);
// The formats of a file list: text/uri-list and x-special/gnome-copied-files
// with "copy".
std::vector<OfferedFormat> file_drop_formats(const std::vector<std::string>& paths);

}  // namespace pn::desktop::clipboard

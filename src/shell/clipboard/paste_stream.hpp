#pragma once
// One file of a remote clip read as a stream by a paste target: byte ranges
// from the clip streams (which wait while bytes still arrive), progress to
// the paste progress sink ("started" at the first byte asked for, at most
// one "progress" per 250 ms, then exactly one "done" or "failed"), and on
// the stream lane a copy dialog. Letting go of a started stream before it
// finished is "the paste was cancelled".

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "shell/clipboard/com_result.hpp"
#include "shell/clipboard/copy_dialog.hpp"
#include "shell/clipboard/held_clip.hpp"
#include "shell/clipboard/paste_progress_sink.hpp"

namespace pn {
class Clock;
}

namespace pn::desktop::clipboard {

inline constexpr std::size_t kCopyToPiece = 65'536;

enum class SeekOrigin : std::uint32_t { Set = 0, Current = 1, End = 2 };

struct StreamStat {
  bool has_name = false;
  std::uint32_t type = 2;  // a stream
  std::uint64_t size = 0;
};

struct PasteStreamInit {
  std::string clip_id;
  std::string name;  // the announced path
  std::uint64_t size = 0;
  std::weak_ptr<ClipSource> core;
  std::shared_ptr<ClipFailureReporter> sink;
  std::shared_ptr<CopyDialog> dialog;  // the stream lane only
  std::shared_ptr<pn::Clock> clock;
};

class ClipFileStream {
 public:
  explicit ClipFileStream(PasteStreamInit init);
  // The last reference let go.
  ~ClipFileStream();
  ClipFileStream(const ClipFileStream&) = delete;
  ClipFileStream& operator=(const ClipFileStream&) = delete;

  ComResult read(std::uint8_t* buf, std::uint32_t count, std::uint32_t* read_count);
  ComResult write() const { return ComResult::AccessDenied; }
  ComResult seek(std::int64_t move, std::uint32_t origin, std::uint64_t* position);
  ComResult set_size() const { return ComResult::AccessDenied; }
  // Writes what it reads to `target` in pieces of at most 64 KiB.
  using Target = std::function<ComResult(std::span<const std::uint8_t>)>;
  ComResult copy_to(const Target* target, std::uint64_t count, std::uint64_t* read, std::uint64_t* written);
  ComResult commit() const { return ComResult::Ok; }
  ComResult revert() const { return ComResult::Ok; }
  ComResult lock_region() const { return ComResult::NotImpl; }
  ComResult unlock_region() const { return ComResult::NotImpl; }
  ComResult stat(StreamStat* out) const;
  ComResult clone(std::shared_ptr<ClipFileStream>* out) const;

  std::uint64_t position() const { return position_; }

 private:
  void emit(std::string_view phase, std::uint64_t bytes, std::optional<std::string> error = {});
  void finish_paste(std::uint64_t bytes, std::optional<std::string> error);

  PasteStreamInit init_;
  std::uint64_t position_ = 0;
  ProgressClock clock_;
  std::atomic<bool> started_{false};
  std::atomic<bool> finished_{false};
};

}  // namespace pn::desktop::clipboard

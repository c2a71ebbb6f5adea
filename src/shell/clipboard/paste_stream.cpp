#include "shell/clipboard/paste_stream.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "platform/clock/clock.hpp"

namespace pn::desktop::clipboard {

namespace {
}

ClipFileStream::ClipFileStream(PasteStreamInit init) : init_(std::move(init)), clock_(*init_.clock) {}

ClipFileStream::~ClipFileStream() {
  if (started_.load()) finish_paste(position_, std::string("the paste was cancelled"));
}

void ClipFileStream::emit(std::string_view phase, std::uint64_t bytes, std::optional<std::string> error) {
  emit_paste_progress({init_.clip_id, init_.name, std::string(phase), init_.size, bytes, std::move(error)});
}

void ClipFileStream::finish_paste(std::uint64_t bytes, std::optional<std::string> error) {
  if (finished_.exchange(true)) return;
  if (error) {
    if (init_.sink) init_.sink->report("clip-paste-failed");
    emit("failed", bytes, std::move(error));
  } else {
    emit("done", bytes);
  }
}

ComResult ClipFileStream::read(std::uint8_t* buf, std::uint32_t count, std::uint32_t* read_count) {
  if (read_count) *read_count = 0;
  if (!buf) return ComResult::Pointer;
  const std::uint64_t n = position_ >= init_.size ? 0 : std::min<std::uint64_t>(count, init_.size - position_);
  if (n == 0) {
    if (position_ >= init_.size) finish_paste(position_, std::nullopt);
    return ComResult::Ok;
  }
  if (init_.dialog) init_.dialog->request_show();
  if (!started_.exchange(true)) emit("started", position_);
  if (init_.dialog && init_.dialog->cancelled()) {
    pn::log::info(log_targets::desktop_lib_clipboard_win_stream, "paste of {} cancelled by the user", init_.name);
    finish_paste(position_, std::string("the copy was cancelled"));
    return ComResult::ReadFault;
  }
  auto core = init_.core.lock();
  if (!core) {
    finish_paste(position_, std::string("pellun is not running"));
    return ComResult::ReadFault;
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(n));
  std::size_t got = 0;
  while (got < bytes.size()) {
    auto r = core->read_at(init_.clip_id, init_.name, position_ + got, std::span(bytes).subspan(got));
    if (!r) {
      const std::string text = r.error().display();
      pn::log::debug(log_targets::desktop_lib_clipboard_win_stream, "paste-stream read failed: {}", text);
      finish_paste(position_, text);
      return ComResult::ReadFault;
    }
    if (*r == 0) break;
    got += *r;
  }
  std::copy_n(bytes.begin(), got, buf);
  position_ += got;
  if (read_count) *read_count = static_cast<std::uint32_t>(got);
  if (init_.dialog) init_.dialog->set_delivered(position_);
  if (position_ >= init_.size) {
    finish_paste(position_, std::nullopt);
  } else if (clock_.due()) {
    emit("progress", position_);
  }
  return ComResult::Ok;
}

ComResult ClipFileStream::seek(std::int64_t move, std::uint32_t origin, std::uint64_t* position) {
  std::uint64_t base = 0;
  switch (static_cast<SeekOrigin>(origin)) {
    case SeekOrigin::Set: base = 0; break;
    case SeekOrigin::Current: base = position_; break;
    case SeekOrigin::End: base = init_.size; break;
    default: return ComResult::InvalidFunction;
  }
  std::uint64_t next = 0;
  if (move < 0) {
    const std::uint64_t back = static_cast<std::uint64_t>(-(move + 1)) + 1;
    if (back > base) return ComResult::InvalidFunction;
    next = base - back;
  } else {
    const auto forward = static_cast<std::uint64_t>(move);
    if (forward > std::numeric_limits<std::uint64_t>::max() - base) return ComResult::InvalidFunction;
    next = base + forward;
  }
  position_ = next;
  if (position) *position = next;
  return ComResult::Ok;
}

ComResult ClipFileStream::copy_to(const Target* target, std::uint64_t count, std::uint64_t* read,
                                  std::uint64_t* written) {
  if (!target || !*target) return ComResult::Pointer;
  std::vector<std::uint8_t> piece(kCopyToPiece);
  std::uint64_t copied = 0;
  while (copied < count) {
    const auto want = static_cast<std::uint32_t>(std::min<std::uint64_t>(kCopyToPiece, count - copied));
    std::uint32_t got = 0;
    if (const ComResult r = this->read(piece.data(), want, &got); r != ComResult::Ok) return r;
    if (got == 0) break;
    if (const ComResult w = (*target)(std::span(piece).first(got)); w != ComResult::Ok) return w;
    copied += got;
  }
  if (read) *read = copied;
  if (written) *written = copied;
  return ComResult::Ok;
}

ComResult ClipFileStream::stat(StreamStat* out) const {
  if (!out) return ComResult::Pointer;
  *out = StreamStat{false, 2, init_.size};
  return ComResult::Ok;
}

ComResult ClipFileStream::clone(std::shared_ptr<ClipFileStream>* out) const {
  if (!out) return ComResult::Pointer;
  auto copy = std::make_shared<ClipFileStream>(init_);
  copy->position_ = position_;
  *out = std::move(copy);
  return ComResult::Ok;
}

}  // namespace pn::desktop::clipboard

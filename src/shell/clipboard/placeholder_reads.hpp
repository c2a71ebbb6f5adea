#pragma once
// What the placeholder file system asks for each open placeholder: the
// guard at open, the bytes of a read, an interrupted read and the close.
// The handle is the file handle of the open; it is also the cancel key.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pn::desktop::clipboard {

class PlaceholderReads {
 public:
  virtual ~PlaceholderReads() = default;
  // 0 to let the open through, else an errno.
  virtual int open(std::string_view identity, std::uint64_t handle) = 0;
  // The clip an open handle reads: a file's cached pages are kept only for
  // the clip they came from.
  virtual std::optional<std::string> clip_of(std::uint64_t handle) = 0;
  // The bytes copied into buf at offset, or a negated errno. May block.
  virtual std::int64_t read(std::uint64_t handle, std::uint64_t offset, std::span<std::uint8_t> buf) = 0;
  // The kernel withdrew a read of this handle.
  virtual void interrupted(std::uint64_t handle) = 0;
  virtual void release(std::uint64_t handle) = 0;
};

}  // namespace pn::desktop::clipboard

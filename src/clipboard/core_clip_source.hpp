#pragma once
// The core's clip stream table as the paste and the save read it: a clip's
// announced files and its bytes as they arrive. Holds the core weakly.

#include <memory>

#include "shell/clipboard/held_clip.hpp"

namespace pn {
class CoreSession;
}

namespace pn::desktop::clipboard {

class CoreClipSource final : public ClipSource {
 public:
  explicit CoreClipSource(std::weak_ptr<CoreSession> core) : core_(std::move(core)) {}
  pn::Result<std::vector<promise_plan::AnnouncedFile>> file_list(std::string_view clip_id) override;
  pn::Status clipboard_fetch(std::string_view clip_id) override;
  pn::Result<std::size_t> read_at(std::string_view clip_id, std::string_view path, std::uint64_t offset,
                                  std::span<std::uint8_t> buf) override;

 private:
  std::weak_ptr<CoreSession> core_;
};

}  // namespace pn::desktop::clipboard

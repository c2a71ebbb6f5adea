#pragma once
// A remote files clip's data object as the X clipboard offers it: the file
// drop as text/uri-list and x-special/gnome-copied-files "copy" with the
// placeholder paths, and the bytes of a clip's one image file under its
// MIME type (the content lane). Every answer is the data object's, guard
// included. The file group descriptor and the file contents have no taker
// among X programs and are not offered.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clipboard/system_clipboard.hpp"
#include "shell/clipboard/data_object.hpp"

namespace pn::desktop::clipboard {

// The ids the data object knows its formats by on X11, where nothing
// registers them.
inline constexpr ClipFormatIds kX11FormatIds{0xC001, 0xC002, 0xC003};
inline constexpr std::uint32_t kContentFormatId = 0xC010;

// The image type of a clip of this one file, or nothing: a known image
// extension, some bytes and at most the image cap (the answer is read
// whole into memory).
std::optional<std::string> content_type_of(const std::vector<promise_plan::AnnouncedFile>& files);

struct DataObjectOfferInit {
  std::string clip_id;
  std::vector<promise_plan::AnnouncedFile> files;
  MountedClip placeholders;
  std::weak_ptr<ClipSource> core;
  std::shared_ptr<ClipFailureReporter> sink;
  std::shared_ptr<pn::Clock> clock;
  DataObjectHooks hooks;
};

class DataObjectOffer final : public LazyOffer {
 public:
  // The data object's offer time is now.
  explicit DataObjectOffer(DataObjectOfferInit init);

  std::optional<std::vector<std::string>> targets() override;
  std::optional<std::string> answer(std::string_view target) override;

 private:
  std::optional<std::string> file_drop();

  std::vector<std::string> paths_;
  std::optional<std::string> content_type_;
  ClipDataObject object_;
};

}  // namespace pn::desktop::clipboard

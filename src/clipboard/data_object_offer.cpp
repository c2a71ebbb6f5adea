#include "clipboard/data_object_offer.hpp"

#include "clipboard/clip_formats.hpp"
#include "events/file_meta.hpp"
#include "shell/clipboard/file_group.hpp"

namespace pn::desktop::clipboard {

namespace {

ClipDataObjectInit object_init(DataObjectOfferInit& in, const std::optional<std::string>& content_type) {
  std::optional<ContentLane> content;
  if (content_type) content = ContentLane{{kContentFormatId}, in.files.front().path, in.files.front().size};
  auto descriptor = file_group_descriptor(in.files);
  return ClipDataObjectInit{std::move(in.clip_id),  in.files,           descriptor.value_or(std::vector<std::uint8_t>{}),
                            in.placeholders,        std::move(content), std::move(in.core),
                            std::move(in.sink),     std::move(in.clock), kX11FormatIds,
                            std::move(in.hooks)};
}

}  // namespace

std::optional<std::string> content_type_of(const std::vector<promise_plan::AnnouncedFile>& files) {
  if (files.size() != 1 || files.front().size == 0 || files.front().size > kImageCap) return std::nullopt;
  std::string type = mime_type_for_name(files.front().path);
  if (!type.starts_with("image/")) return std::nullopt;
  return type;
}

DataObjectOffer::DataObjectOffer(DataObjectOfferInit init)
    : paths_(init.placeholders.paths),
      content_type_(content_type_of(init.files)),
      object_(object_init(init, content_type_)) {}

std::optional<std::vector<std::string>> DataObjectOffer::targets() {
  std::vector<FormatEntry> formats;
  if (object_.enum_format_etc(kDataDirGet, &formats) != ComResult::Ok) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& f : formats) {
    if (f.cf == kCfHdrop) {
      names.emplace_back(kUriList);
    } else if (f.cf == kX11FormatIds.preferred_drop_effect) {
      names.emplace_back(kGnomeCopiedFiles);
    } else if (f.cf == kContentFormatId && content_type_) {
      names.push_back(*content_type_);
    }
  }
  return names;
}

// The placeholder paths once the data object serves its file drop (the
// paste guard passed and the placeholders are there, re-created if need be).
std::optional<std::string> DataObjectOffer::file_drop() {
  const FormatRequest drop{kCfHdrop, kTymedHGlobal, -1};
  Medium medium;
  if (object_.get_data(&drop, &medium) != ComResult::Ok) return std::nullopt;
  return uri_list_payload(paths_);
}

std::optional<std::string> DataObjectOffer::answer(std::string_view target) {
  if (target == kUriList) return file_drop();
  if (target == kGnomeCopiedFiles) {
    const FormatRequest effect{kX11FormatIds.preferred_drop_effect, kTymedHGlobal, -1};
    Medium medium;
    if (object_.get_data(&effect, &medium) != ComResult::Ok || medium.global.empty() ||
        medium.global.front() != kDropEffectCopy)
      return std::nullopt;
    if (!file_drop()) return std::nullopt;
    return gnome_copied_files_payload(paths_);
  }
  if (content_type_ && target == *content_type_) {
    const FormatRequest content{kContentFormatId, kTymedHGlobal, -1};
    Medium medium;
    if (object_.get_data(&content, &medium) != ComResult::Ok) return std::nullopt;
    return std::string(medium.global.begin(), medium.global.end());
  }
  return std::nullopt;
}

}  // namespace pn::desktop::clipboard

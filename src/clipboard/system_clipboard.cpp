/*
 * Offers the same content under two target names, so that a program which knows either one can
 * paste it; the first serves older text requestors, the second goes by media type.
 */
#include "clipboard/system_clipboard.hpp"

#include "clipboard/clip_formats.hpp"

namespace pn::desktop::clipboard {

std::vector<OfferedFormat> text_formats(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char ch : text)
    if (ch != '\0') clean.push_back(ch);
  return {{std::string(kUtf8String), clean}, {std::string(kTextPlainUtf8), clean}};
}

std::vector<OfferedFormat> file_drop_formats(const std::vector<std::string>& paths) {
  return {{std::string(kUriList), uri_list_payload(paths)},
          {std::string(kGnomeCopiedFiles), gnome_copied_files_payload(paths)}};
}

}  // namespace pn::desktop::clipboard

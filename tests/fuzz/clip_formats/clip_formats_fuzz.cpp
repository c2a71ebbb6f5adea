// Fuzzes what the clipboard watcher reads of another program: a file list
// (text/uri-list), a gnome-copied-files block and selection text. Beyond
// crashes and sanitizer reports: every path read is absolute and free of
// NUL, a list never names more than 4096 files, the paths written back as a
// list read as the same paths, and selection text is valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "clipboard/clip_formats.hpp"
#include "domain/record/text.hpp"

namespace {

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "clip_formats_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace cf = pn::desktop::clipboard;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto paths = cf::uri_list_paths(text);
  require(paths.size() <= cf::kMaxFileNames, "more files than the cap");
  for (const auto& p : paths) {
    require(!p.empty() && p.front() == '/', "a path that is not absolute");
    require(p.find('\0') == std::string::npos, "a path with a NUL");
  }
  require(cf::uri_list_paths(cf::uri_list_payload(paths)) == paths, "paths change through a written list");
  (void)cf::is_cut(text);
  require(pn::record::valid_utf8(cf::text_from_selection({data, size})), "selection text that is not UTF-8");
  return 0;
}

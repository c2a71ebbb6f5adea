// Fuzzes what the clipboard reads of another program's file drop and bitmap
// blocks. Beyond crashes and sanitizer reports: a drop list names at most
// 4096 local drive paths in valid UTF-8 that a written block reads back as
// the same list; a wrapped bitmap is the block behind a 14-byte header whose
// size and pixel offset fit it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "domain/record/text.hpp"
#include "shell/clipboard/dib_image.hpp"
#include "shell/clipboard/hdrop.hpp"

namespace {

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "clip_codecs_fuzz: %s\n", what);
  std::abort();
}

std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace cb = pn::desktop::clipboard;
  const std::span<const std::uint8_t> block(data, size);
  const auto paths = cb::hdrop_file_list(block);
  require(paths.size() <= cb::kMaxDropNames, "more names than the cap");
  for (const auto& p : paths) {
    require(p.size() >= 3 && p[1] == ':' && (p[2] == '\\' || p[2] == '/'), "a name that is not a drive path");
    require(pn::record::valid_utf8(p), "a name that is not UTF-8");
  }
  require(cb::hdrop_file_list(cb::hdrop_payload(paths)) == paths, "names change through a written block");

  if (const auto bmp = cb::dib_to_bmp(block)) {
    require(bmp->size() == size + cb::kBmpFileHeader, "a BMP of the wrong size");
    require((*bmp)[0] == 'B' && (*bmp)[1] == 'M', "a BMP without its signature");
    require(u32_at(*bmp, 2) == bmp->size(), "a BMP whose header lies about its size");
    require(u32_at(*bmp, 10) < bmp->size(), "pixels past the end");
    require(std::memcmp(bmp->data() + cb::kBmpFileHeader, data, size) == 0, "the block was changed");
  }
  return 0;
}

#pragma once
// The page's files as the program carries them: one Brotli stream per file,
// looked up by its absolute path ("/index.html", "/assets/..."), and the
// rules by which a web view's request for our origin is answered.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pn::desktop::ui_files {

struct UiFile {
  std::string_view path;
  std::span<const std::uint8_t> brotli;
};

// A read-only table sorted by path (the build writes it so).
class UiFileTable {
 public:
  UiFileTable() = default;
  explicit UiFileTable(std::span<const UiFile> files) : files_(files) {}
  const UiFile* lookup(std::string_view path) const;
  std::span<const UiFile> files() const { return files_; }

 private:
  std::span<const UiFile> files_;
};

// The table built into the program (generated from the page's build output).
const UiFileTable& embedded_ui_files();

// The file's bytes; nothing when the stream does not decompress cleanly.
std::optional<std::vector<std::uint8_t>> read(const UiFile& file);

struct AssetResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::uint8_t> body;
  std::string path;  // the file served, or the lookup path of a 500
};

// Answers the part of a request's URL after the origin ("/assets/x.js?v=2").
AssetResponse answer_request(const UiFileTable& table, std::string_view target);

// "%69ndex.html" -> "index.html"; invalid UTF-8 becomes U+FFFD.
std::string percent_decode_lossy(std::string_view text);

}  // namespace pn::desktop::ui_files

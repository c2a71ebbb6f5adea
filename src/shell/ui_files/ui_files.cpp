/*
 * Answers web view requests from Brotli streams held in a sorted table. A request target loses its
 * query, is percent-decoded and is turned into four candidate paths; the first one that is found
 * and decompresses is typed and returned. Each request decompresses its file anew, and nothing is
 * cached.
 */
#include "shell/ui_files/ui_files.hpp"

#include <brotli/decode.h>

#include <algorithm>

#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "shell/ui_files/content_type.hpp"

namespace pn::desktop::ui_files {
namespace {

constexpr std::size_t kChunk = 4096;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the valid UTF-8 sequence at `i`, or 0.
std::size_t utf8_sequence(const std::string& s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t n = 0;
  std::uint32_t min = 0;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  // Keeps the lead byte's payload bits: the mask is 0x1F for two bytes, 0x0F for three and 0x07
  // for four.
  std::uint32_t cp = c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Rejects overlong forms, surrogates and values past Unicode's end. C0 AF would decode to 0x2F,
  // below the two-byte minimum 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

// The binary search relies on the table being sorted by path in byte order; an unsorted table
// would miss files it holds. The result points into the table's own storage.
const UiFile* UiFileTable::lookup(std::string_view path) const {
  auto it = std::lower_bound(files_.begin(), files_.end(), path,
                             [](const UiFile& f, std::string_view p) { return f.path < p; });
  if (it == files_.end() || it->path != path) return nullptr;
  return &*it;
}

std::optional<std::vector<std::uint8_t>> read(const UiFile& file) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (st == nullptr) return std::nullopt;
  std::vector<std::uint8_t> out;
  std::uint8_t buf[kChunk];
  std::size_t pos = 0;
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
  for (;;) {
    const std::size_t in_len = std::min(kChunk, file.brotli.size() - pos);
    std::size_t avail_in = in_len;
    const std::uint8_t* next_in = file.brotli.data() + pos;
    // One input slice can expand to many buffers, so the output is drained before more input is
    // offered.
    do {
      std::size_t avail_out = sizeof buf;
      std::uint8_t* next_out = buf;
      r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
      out.insert(out.end(), buf, next_out);
    } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    pos += in_len - avail_in;
    // Also ends on a decoder error or a truncated stream; an empty record stops here still wanting
    // input and so is not clean.
    if (r != BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT || pos >= file.brotli.size()) break;
  }
  // Clean means: the stream ended, exactly at the end of the record.
  const bool clean = r == BROTLI_DECODER_RESULT_SUCCESS && pos == file.brotli.size();
  BrotliDecoderDestroyInstance(st);
  if (!clean) return std::nullopt;
  return out;
}

std::string percent_decode_lossy(std::string_view text) {
  std::string raw;
  raw.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must be present and valid, or the "%" stays as it is: "%4" and "%zz" pass
    // through unchanged.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        raw.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    raw.push_back(text[i]);
  }
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    const std::size_t n = utf8_sequence(raw, i);
    // Only one byte is replaced before trying again, so a valid character right after a bad byte
    // survives.
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(raw, i, n);
      i += n;
    }
  }
  return out;
}

AssetResponse answer_request(const UiFileTable& table, std::string_view target) {
  std::string_view path = target.substr(0, target.find_first_of("?#"));
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string decoded = percent_decode_lossy(path);
  if (decoded.empty()) {
    decoded = "index.html";
  } else if (decoded.front() == '/') {
    decoded.erase(0, 1);
  }

  // For "/docs/" these are "/docs", "/docs.html", "/docs/index.html" and "/index.html". The last
  // lets a route known only to the page still load it.
  const std::string candidates[] = {"/" + decoded, "/" + decoded + ".html", "/" + decoded + "/index.html",
                                    "/index.html"};
  for (std::size_t i = 0; i < std::size(candidates); ++i) {
    if (i > 0) pn::log::debug(log_targets::desktop, "asset {} not found; trying {}", candidates[i - 1], candidates[i]);
    const UiFile* file = table.lookup(candidates[i]);
    if (file == nullptr) continue;
    auto bytes = read(*file);
    if (!bytes) continue;  // a damaged record counts as missing
    AssetResponse r;
    // The type is taken before the body is moved out, while the bytes are still there.
    r.content_type = std::string(content_type(file->path, *bytes));
    r.body = std::move(*bytes);
    r.path = std::string(file->path);
    return r;
  }
  // Reached only when "/index.html" itself is missing or damaged.
  AssetResponse r;
  r.status = 500;
  r.content_type = "text/plain";
  const std::string msg = "asset not found: " + decoded;
  r.body.assign(msg.begin(), msg.end());
  r.path = decoded;
  return r;
}

}  // namespace pn::desktop::ui_files

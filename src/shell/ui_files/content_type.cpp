/*
 * Names a file's content type from its bytes or, failing that, from its path. Small byte tests,
 * built on one bounds-checked comparison, feed a constant table whose rows pair a type with a
 * test; sniffing walks the rows from the top and takes the first that matches. Some rows overlap,
 * so a narrower test has to stand above the wider one. The extension lookup has an answer for
 * every path, so the combined lookup always returns a type. No state is kept, and the returned
 * views point at string literals.
 */
#include "shell/ui_files/content_type.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace pn::desktop::ui_files {
namespace {

using Bytes = std::span<const std::uint8_t>;

// Input too short to hold the whole signature is a mismatch, not an error, so callers may test a
// fixed offset without checking the size first: "WEBP" at 8 needs 12 bytes, and an 11-byte input
// simply gives false.
bool at(Bytes b, std::size_t off, std::string_view sig) {
  if (b.size() < off + sig.size()) return false;
  for (std::size_t i = 0; i < sig.size(); ++i) {
    // The cast matters where char is signed: the signature byte 0x89 would be -119 as an int and
    // never equal the input's 137.
    if (b[off + i] != static_cast<std::uint8_t>(sig[i])) return false;
  }
  return true;
}
bool starts(Bytes b, std::string_view sig) { return at(b, 0, sig); }

// Whether `needle` occurs in the first `limit` bytes.
bool contains(Bytes b, std::string_view needle, std::size_t limit = 8192) {
  // A match has to end inside this bound, not just start there: with 8192 bytes, the last start
  // tried for "word/" is 8187. The cap also keeps the scan of a large file short.
  const std::size_t n = std::min(b.size(), limit);
  if (needle.size() > n) return false;
  for (std::size_t i = 0; i + needle.size() <= n; ++i) {
    if (at(b, i, needle)) return true;
  }
  return false;
}

// ISO media files open with a four-byte box size, then "ftyp" at 4 and the major brand at 8. Only
// that brand is compared; the compatible brands that may follow are not read. So "isom" leads to
// "video/mp4" and "M4A " to "audio/m4a", and a brand belongs in one row only, or the upper row
// takes it.
bool ftyp(Bytes b, std::initializer_list<std::string_view> brands) {
  if (!at(b, 4, "ftyp") || b.size() < 12) return false;
  return std::any_of(brands.begin(), brands.end(), [&](std::string_view br) { return at(b, 8, br); });
}

bool zip(Bytes b) { return starts(b, std::string_view("PK\x03\x04", 4)); }
// The first entry's local header is 30 bytes long and its name follows; "mimetype" has 8 letters,
// so with no extra field the content starts at 38. This needs that entry to come first and to be
// stored uncompressed, as EPUB and OpenDocument packages do. Any other zip falls through to the
// later zip rows.
bool zip_mimetype(Bytes b, std::string_view mime) {
  return zip(b) && at(b, 30, "mimetype") && at(b, 38, mime);
}
// The container that the older Office formats share. The rows using it then scan for a stream name
// in UTF-16, a zero after each letter: the needle for Word has 8 letters and 7 zeros, hence its
// length of 15. A container with none of those names reaches the general OLE row.
bool ole(Bytes b) { return starts(b, std::string_view("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8)); }

// The literal is split because a hex escape takes every hex digit after it, and the "E" of "ELF"
// is one.
bool elf(Bytes b) { return starts(b, "\x7F" "ELF"); }
bool mz(Bytes b) { return starts(b, "MZ"); }
// Follows the DOS header to the PE header and tests the DLL flag. The offset is read little-endian
// at 0x3c: bytes 0x80 and 0x01 give 0x180. A file that fails here can still match the plain "MZ"
// row below, which gives the same type.
bool pe_dll(Bytes b) {
  if (!mz(b) || b.size() < 0x40) return false;
  const std::size_t pe = b[0x3c] | (b[0x3d] << 8);
  // The flags' high byte lies 23 bytes past the PE signature's start, and 0x20 in it is the DLL
  // bit, 0x2000. The size test comes first so that this read stays in bounds. The length 4 is
  // spelled out because a view made from the bare literal would stop at its first zero, as with
  // the other signatures that contain zeros.
  return b.size() > pe + 23 && at(b, pe, std::string_view("PE\0\0", 4)) && (b[pe + 23] & 0x20) != 0;
}

// Accepts a leading ID3 tag or a bare frame header. The AAC row shares the first byte 0xFF, so the
// second byte alone tells the two apart.
bool mp3(Bytes b) {
  if (starts(b, "ID3")) return true;
  return b.size() >= 2 && b[0] == 0xFF && (b[1] == 0xFB || b[1] == 0xF3 || b[1] == 0xF2);
}

// The magic sits behind 257 bytes of header fields, so input under 262 bytes can't match.
bool tar(Bytes b) { return at(b, 257, "ustar"); }

// Markup: after leading white space, one of the tags, then a space or ">".
bool markup(Bytes b) {
  // Tags have to be in upper case here: the input is raised before the comparison, so a lower-case
  // letter would never match.
  static constexpr std::array<std::string_view, 17> kTags = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
      "<A",             "<STYLE", "<TITLE", "<B",   "<BODY",   "<BR",     "<P",  "<!--"};
  std::size_t i = 0;
  while (i < b.size() && (b[i] == ' ' || b[i] == '\t' || b[i] == '\n' || b[i] == '\r' || b[i] == '\f')) ++i;
  for (std::string_view tag : kTags) {
    // The end check below reads one byte past the tag, so that byte must exist. A bare "<html" is
    // skipped, as 5 bytes are fewer than 0 + 5 + 1. Empty or all-blank input skips every tag.
    if (b.size() < i + tag.size() + 1) continue;
    bool same = true;
    for (std::size_t k = 0; k < tag.size() && same; ++k) {
      same = std::toupper(b[i + k]) == static_cast<unsigned char>(tag[k]);
    }
    const std::uint8_t end = b[i + tag.size()];
    // The end byte stops a short tag from matching a longer name: "<body>" has the letters of
    // "<B", but an "o" follows, so the loop goes on to "<BODY", where ">" ends it.
    if (same && (end == ' ' || end == '>')) return true;
  }
  return false;
}

// One row of the table. The test is a plain function pointer, so a row's lambda can't capture
// anything; that lets the whole table be a compile-time constant.
struct Signature {
  std::string_view mime;
  bool (*matches)(Bytes);
};

// Order matters where one format wraps another (office files and books in
// zip, the ISO media brands).
constexpr Signature kSignatures[] = {
    // executables and binaries
    {"application/wasm", [](Bytes b) { return starts(b, std::string_view("\0asm\x01\0\0\0", 8)); }},
    {"application/x-executable", elf},
    {"application/java", [](Bytes b) { return starts(b, "\xCA\xFE\xBA\xBE"); }},
    {"application/llvm", [](Bytes b) { return starts(b, "BC"); }},
    {"application/x-mach-binary",
     [](Bytes b) {
       // Two magics, each in both byte orders: FE ED FA CE reversed is CE FA ED FE.
       return starts(b, "\xFE\xED\xFA\xCE") || starts(b, "\xFE\xED\xFA\xCF") || starts(b, "\xCE\xFA\xED\xFE") ||
              starts(b, "\xCF\xFA\xED\xFE");
     }},
    {"application/vnd.android.dex", [](Bytes b) { return starts(b, "dex\n") && b.size() > 7 && b[7] == 0; }},
    {"application/vnd.android.dey", [](Bytes b) { return starts(b, "dey\n"); }},
    {"application/vnd.microsoft.portable-executable", pe_dll},
    {"application/vnd.microsoft.portable-executable", mz},
    {"application/x-x509-ca-cert", [](Bytes b) { return starts(b, "\x30\x82"); }},
    // images
    {"image/jpeg", [](Bytes b) { return starts(b, "\xFF\xD8\xFF"); }},
    {"image/jp2", [](Bytes b) { return starts(b, std::string_view("\0\0\0\x0CjP  ", 8)); }},
    {"image/png", [](Bytes b) { return starts(b, "\x89PNG\r\n\x1A\n"); }},
    {"image/gif", [](Bytes b) { return starts(b, "GIF8"); }},
    {"image/webp", [](Bytes b) { return starts(b, "RIFF") && at(b, 8, "WEBP"); }},
    {"image/x-canon-cr2", [](Bytes b) { return (starts(b, "II*") || starts(b, "MM*")) && at(b, 8, "CR"); }},
    {"image/tiff",
     [](Bytes b) { return starts(b, std::string_view("II*\0", 4)) || starts(b, std::string_view("MM\0*", 4)); }},
    {"image/bmp", [](Bytes b) { return starts(b, "BM") && b.size() > 14; }},
    {"image/vnd.ms-photo", [](Bytes b) { return starts(b, "II\xBC"); }},
    {"image/vnd.adobe.photoshop", [](Bytes b) { return starts(b, "8BPS"); }},
    {"image/vnd.microsoft.icon", [](Bytes b) { return starts(b, std::string_view("\0\0\x01\0", 4)); }},
    {"image/heif", [](Bytes b) { return ftyp(b, {"heic", "heix", "mif1", "msf1", "heim", "heis"}); }},
    {"image/avif", [](Bytes b) { return ftyp(b, {"avif", "avis"}); }},
    {"image/jxl", [](Bytes b) { return starts(b, "\xFF\x0A"); }},
    {"image/x-icns", [](Bytes b) { return starts(b, "icns"); }},
    {"image/vnd.djvu", [](Bytes b) { return starts(b, "AT&TFORM"); }},
    // video
    {"video/x-m4v", [](Bytes b) { return ftyp(b, {"M4V ", "M4VH", "M4VP"}); }},
    {"video/quicktime", [](Bytes b) { return ftyp(b, {"qt  "}) || at(b, 4, "moov") || at(b, 4, "mdat"); }},
    {"video/3gpp", [](Bytes b) { return ftyp(b, {"3gp4", "3gp5", "3gp6", "3ge6", "3gg6"}); }},
    {"video/mp4", [](Bytes b) { return ftyp(b, {"avc1", "iso2", "isom", "mmp4", "mp41", "mp42", "mp71", "msnv",
                                               "dash", "iso5", "iso6", "f4v "}); }},
    {"video/x-matroska", [](Bytes b) { return starts(b, "\x1A\x45\xDF\xA3") && contains(b, "matroska", 64); }},
    {"video/webm", [](Bytes b) { return starts(b, "\x1A\x45\xDF\xA3") && contains(b, "webm", 64); }},
    {"video/x-msvideo", [](Bytes b) { return starts(b, "RIFF") && at(b, 8, "AVI "); }},
    {"video/x-ms-wmv", [](Bytes b) { return starts(b, "\x30\x26\xB2\x75\x8E\x66\xCF\x11"); }},
    {"video/mpeg", [](Bytes b) { return starts(b, std::string_view("\0\0\x01", 3)) && b.size() > 3 && b[3] >= 0xB0; }},
    {"video/x-flv", [](Bytes b) { return starts(b, "FLV\x01"); }},
    // audio
    {"audio/midi", [](Bytes b) { return starts(b, "MThd"); }},
    {"audio/mpeg", mp3},
    {"audio/m4a", [](Bytes b) { return ftyp(b, {"M4A "}); }},
    {"audio/opus", [](Bytes b) { return starts(b, "OggS") && at(b, 28, "OpusHead"); }},
    {"audio/ogg", [](Bytes b) { return starts(b, "OggS"); }},
    {"audio/x-flac", [](Bytes b) { return starts(b, "fLaC"); }},
    {"audio/x-wav", [](Bytes b) { return starts(b, "RIFF") && at(b, 8, "WAVE"); }},
    {"audio/amr", [](Bytes b) { return starts(b, "#!AMR\n"); }},
    {"audio/aac", [](Bytes b) { return b.size() >= 2 && b[0] == 0xFF && (b[1] == 0xF1 || b[1] == 0xF9); }},
    {"audio/x-aiff", [](Bytes b) { return starts(b, "FORM") && at(b, 8, "AIFF"); }},
    {"audio/x-dsf", [](Bytes b) { return starts(b, "DSD "); }},
    {"audio/x-ape", [](Bytes b) { return starts(b, "MAC "); }},
    // fonts
    {"application/font-woff", [](Bytes b) { return starts(b, "wOFF"); }},
    {"application/font-woff", [](Bytes b) { return starts(b, "wOF2"); }},
    {"application/font-sfnt", [](Bytes b) { return starts(b, std::string_view("\0\x01\0\0\0", 5)); }},
    {"application/font-sfnt", [](Bytes b) { return starts(b, "OTTO"); }},
    // books and documents
    {"application/epub+zip", [](Bytes b) { return zip_mimetype(b, "application/epub+zip"); }},
    {"application/x-mobipocket-ebook", [](Bytes b) { return at(b, 60, "BOOKMOBI"); }},
    {"application/vnd.oasis.opendocument.text",
     [](Bytes b) { return zip_mimetype(b, "application/vnd.oasis.opendocument.text"); }},
    {"application/vnd.oasis.opendocument.spreadsheet",
     [](Bytes b) { return zip_mimetype(b, "application/vnd.oasis.opendocument.spreadsheet"); }},
    {"application/vnd.oasis.opendocument.presentation",
     [](Bytes b) { return zip_mimetype(b, "application/vnd.oasis.opendocument.presentation"); }},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.document",
     [](Bytes b) { return zip(b) && contains(b, "word/"); }},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
     [](Bytes b) { return zip(b) && contains(b, "xl/"); }},
    {"application/vnd.openxmlformats-officedocument.presentationml.presentation",
     [](Bytes b) { return zip(b) && contains(b, "ppt/"); }},
    {"application/msword", [](Bytes b) { return ole(b) && contains(b, std::string_view("W\0o\0r\0d\0D\0o\0c", 15)); }},
    {"application/vnd.ms-excel", [](Bytes b) { return ole(b) && contains(b, std::string_view("W\0o\0r\0k\0b\0o\0o\0k", 15)); }},
    {"application/vnd.ms-powerpoint",
     [](Bytes b) { return ole(b) && contains(b, std::string_view("P\0o\0w\0e\0r\0P\0o\0i\0n\0t", 19)); }},
    // archives and other containers
    {"application/vnd.android.package-archive", [](Bytes b) { return zip(b) && contains(b, "AndroidManifest.xml"); }},
    {"application/zip",
     [](Bytes b) { return zip(b) || starts(b, "PK\x05\x06") || starts(b, "PK\x07\x08"); }},
    {"application/x-tar", tar},
    {"application/vnd.rar", [](Bytes b) { return starts(b, "Rar!\x1A\x07"); }},
    {"application/gzip", [](Bytes b) { return starts(b, "\x1F\x8B\x08"); }},
    {"application/x-bzip2", [](Bytes b) { return starts(b, "BZh"); }},
    {"application/x-7z-compressed", [](Bytes b) { return starts(b, "7z\xBC\xAF\x27\x1C"); }},
    {"application/x-xz", [](Bytes b) { return starts(b, std::string_view("\xFD" "7zXZ\0", 6)); }},
    {"application/pdf", [](Bytes b) { return starts(b, "%PDF"); }},
    {"application/x-shockwave-flash", [](Bytes b) { return (starts(b, "CWS") || starts(b, "FWS")) && b.size() > 3; }},
    {"application/rtf", [](Bytes b) { return starts(b, "{\\rtf"); }},
    {"application/vnd.ms-fontobject", [](Bytes b) { return at(b, 34, "LP") && b.size() > 36; }},
    {"application/postscript", [](Bytes b) { return starts(b, "%!"); }},
    {"application/vnd.sqlite3", [](Bytes b) { return starts(b, std::string_view("SQLite format 3\0", 16)); }},
    {"application/x-nintendo-nes-rom", [](Bytes b) { return starts(b, "NES\x1A"); }},
    {"application/x-google-chrome-extension", [](Bytes b) { return starts(b, "Cr24"); }},
    {"application/vnd.ms-cab-compressed", [](Bytes b) { return starts(b, "MSCF") || starts(b, "ISc("); }},
    {"application/vnd.debian.binary-package", [](Bytes b) { return starts(b, "!<arch>\ndebian-binary"); }},
    {"application/x-unix-archive", [](Bytes b) { return starts(b, "!<arch>\n"); }},
    {"application/x-compress", [](Bytes b) { return starts(b, "\x1F\xA0") || starts(b, "\x1F\x9D"); }},
    {"application/x-lzip", [](Bytes b) { return starts(b, "LZIP"); }},
    {"application/x-rpm", [](Bytes b) { return starts(b, "\xED\xAB\xEE\xDB"); }},
    {"application/dicom", [](Bytes b) { return at(b, 128, "DICM"); }},
    {"application/zstd", [](Bytes b) { return starts(b, "\x28\xB5\x2F\xFD"); }},
    {"application/x-lz4", [](Bytes b) { return starts(b, "\x04\x22\x4D\x18"); }},
    {"application/x-ole-storage", ole},
    {"application/x-cpio", [](Bytes b) { return starts(b, "\xC7\x71") || starts(b, "\x71\xC7") || starts(b, "070707"); }},
    {"application/x-par2", [](Bytes b) { return starts(b, std::string_view("PAR2\0PKT", 8)); }},
    {"application/x-apple-diskimage", [](Bytes b) { return starts(b, "koly"); }},
    {"application/x-virtualbox-vdi", [](Bytes b) { return at(b, 64, "\x7F\x10\xDA\xBE"); }},
    // text
    {"text/html", markup},
    {"text/xml", [](Bytes b) { return starts(b, "<?xml ") || starts(b, "\xEF\xBB\xBF<?xml "); }},
    {"text/x-shellscript", [](Bytes b) { return starts(b, "#!/"); }},
};

}  // namespace

// The first matching row wins. A Word file satisfies both the "word/" row and the plain zip row
// and gets its own type only because that row comes first; Opus before Ogg and Debian packages
// before Unix archives work the same way. Put a new row above any wider one that would also accept
// its files. Empty input matches nothing.
std::optional<std::string_view> sniff_content_type(Bytes bytes) {
  for (const Signature& s : kSignatures) {
    if (s.matches(bytes)) return s.mime;
  }
  return std::nullopt;
}

std::string_view content_type_by_extension(std::string_view path) {
  const std::size_t dot = path.rfind('.');
  // This has to come before the substr: npos + 1 wraps to 0, and a path of just "js" would then
  // count as its own extension.
  if (dot == std::string_view::npos) return "application/octet-stream";
  // A path ending in "." gives an empty extension, which is in no row and so ends at the default.
  const std::string_view ext = path.substr(dot + 1);
  struct Row {
    std::string_view ext, mime;
  };
  // Keys carry no dot and are compared exactly, so they are case-sensitive: "css" matches, "CSS"
  // gets the default.
  static constexpr Row kRows[] = {
      {"css", "text/css"},        {"less", "text/css"},       {"sass", "text/css"},
      {"styl", "text/css"},       {"csv", "text/csv"},        {"html", "text/html"},
      {"ico", "image/vnd.microsoft.icon"},                    {"js", "text/javascript"},
      {"mjs", "text/javascript"}, {"json", "application/json"}, {"jsonld", "application/ld+json"},
      {"mp4", "video/mp4"},       {"bin", "application/octet-stream"}, {"rtf", "application/rtf"},
      {"svg", "image/svg+xml"},   {"txt", "text/plain"},
  };
  for (const Row& r : kRows) {
    if (r.ext == ext) return r.mime;
  }
  return "text/html";
}

// The bytes go before the name: "/a.bin" holding a PNG is "image/png". A script that matches no
// signature is typed by its ".js" instead.
std::string_view content_type(std::string_view path, Bytes bytes) {
  // An SVG often opens with "<?xml ", which the signature table would answer with "text/xml";
  // skipping the table lets the extension give "image/svg+xml".
  if (!path.ends_with(".svg")) {
    if (auto sniffed = sniff_content_type(bytes); sniffed && *sniffed != "text/plain") return *sniffed;
  }
  return content_type_by_extension(path);
}

}  // namespace pn::desktop::ui_files

/*
 * Checks how a request target becomes a response from a table of brotli-compressed files, and
 * tests the content type and percent decoding helpers directly. The AnswerRequest tests build a
 * small Table, which compresses plain texts and takes raw streams as they are, then compare the
 * status, path, type or body that answer_request gives. The last test reads the table built into
 * the program instead: it unpacks the files and follows the asset names found in their texts.
 */
#include "shell/ui_files/ui_files.hpp"

#include <brotli/encode.h>

#include <map>
#include <regex>

#include <gtest/gtest.h>

#include "shell/ui_files/content_type.hpp"
#include "support/log_capture.hpp"

namespace pn::desktop::ui_files {
namespace {

std::vector<std::uint8_t> compress(std::string_view text) {
  std::size_t len = BrotliEncoderMaxCompressedSize(text.size()) + 16;
  std::vector<std::uint8_t> out(len);
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &len, out.data()));
  // The encoder took len as the room in out and set it to the stream's real length. Without the
  // cut, spare bytes would follow the stream, and a record with even one extra byte is expected to
  // be unreadable (see ADamagedRecordCountsAsMissing).
  out.resize(len);
  return out;
}

const std::string kIndex = "<!doctype html>\n<html><body><div id=\"root\"></div></body></html>\n";

// A small table in the shape the build writes, sorted by path.
struct Table {
  std::map<std::string, std::vector<std::uint8_t>> streams;
  std::vector<UiFile> files;
  UiFileTable table;

  // The map hands out its keys in order, which is what sorts files by path. Raw streams go in
  // last, not compressed, and replace a plain entry of the same path.
  explicit Table(std::map<std::string, std::string> plain, std::map<std::string, std::vector<std::uint8_t>> raw = {}) {
    for (auto& [p, t] : plain) streams[p] = compress(t);
    for (auto& [p, b] : raw) streams[p] = b;
    for (auto& [p, b] : streams) files.push_back({p, b});
    table = UiFileTable(files);
  }
};

std::string body(const AssetResponse& r) { return {r.body.begin(), r.body.end()}; }

// The font texts give their length because they contain zero bytes: "wOF2" and four more bytes
// make 8, where a bare literal would end after 4.
Table page() {
  return Table({{"/index.html", kIndex},
                {"/assets/index-AbCd12_-.js", "import{a}from\"./data-x.js\";a();\n"},
                {"/assets/index-Zz.css", "@font-face{font-family:x}\n"},
                {"/assets/chakra-petch-latin-400-normal-h.woff2", std::string("wOF2\0\1\0\0", 8) + "font"},
                {"/assets/space-mono-latin-400-normal-h.woff", std::string("wOFF\0\1\0\0", 8) + "font"},
                {"/help/index.html", "<html><p>help</p></html>"},
                {"/about.html", "<html>about</html>"}});
}

TEST(AnswerRequest, ResolvesPathsAndFallsBackToTheDocument) {
  Table t = page();
  struct Case {
    std::string target;
    std::string served;
  };
  // %69 is "i" and %2E is ".", so both targets name existing files. "/about" is found once ".html"
  // is added, "/help" only as "/help/index.html". A target that matches nothing gets the document
  // with status 200, not an error.
  const std::vector<Case> cases = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/assets/index-AbCd12_-.js?v=2", "/assets/index-AbCd12_-.js"},
      {"/assets/index-AbCd12_-.js#x", "/assets/index-AbCd12_-.js"},
      {"/assets/index-AbCd12_-.js/", "/assets/index-AbCd12_-.js"},
      {"/%69ndex.html", "/index.html"},
      {"/assets/index-AbCd12_-%2Ejs", "/assets/index-AbCd12_-.js"},
      {"/about", "/about.html"},
      {"/help", "/help/index.html"},
      {"/help/", "/help/index.html"},
      {"/settings", "/index.html"},
      {"/settings?tab=1#top", "/index.html"},
      {"/assets/", "/index.html"},
      {"/assets/../index.html", "/index.html"},
      {"/%ff%fe", "/index.html"},
  };
  for (const Case& c : cases) {
    const AssetResponse r = answer_request(t.table, c.target);
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.path, c.served) << c.target;
  }
  // The body is the unpacked text, not the stored stream.
  EXPECT_EQ(body(answer_request(t.table, "/")), kIndex);
}

TEST(AnswerRequest, LogsEachFallbackAtDebugLevel) {
  Table t = page();
  // Has to exist before the request whose lines it collects. Four names are tried for "/settings":
  // the three misses are logged, the hit on /index.html is not.
  pn::test::LogCapture logs;
  (void)answer_request(t.table, "/settings");
  std::vector<std::string> lines;
  for (const auto& e : logs.events()) {
    EXPECT_EQ(e.level, pn::log::Level::Debug);
    lines.push_back(e.message);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"asset /settings not found; trying /settings.html",
                                             "asset /settings.html not found; trying /settings/index.html",
                                             "asset /settings/index.html not found; trying /index.html"}));
}

TEST(AnswerRequest, ContentTypesOfThePageFiles) {
  Table t = page();
  // The type is that of the file served, so "/" expects HTML. Both font formats share one type.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/", "text/html"},
      {"/assets/index-AbCd12_-.js", "text/javascript"},
      {"/assets/index-Zz.css", "text/css"},
      {"/assets/chakra-petch-latin-400-normal-h.woff2", "application/font-woff"},
      {"/assets/space-mono-latin-400-normal-h.woff", "application/font-woff"},
  };
  for (const auto& [target, type] : cases) EXPECT_EQ(answer_request(t.table, target).content_type, type) << target;
}

TEST(AnswerRequest, ADamagedRecordCountsAsMissing) {
  std::vector<std::uint8_t> cut = compress("console.log('a long enough script to compress');\n");
  cut.resize(cut.size() / 2);
  std::vector<std::uint8_t> trailing = compress("x");
  // A complete stream with one stray byte behind it: decoding the text is not enough, the stream
  // must also end where the record does.
  trailing.push_back(0);
  Table t({{"/index.html", kIndex}}, {{"/assets/cut.js", cut}, {"/assets/trailing.js", trailing},
                                      {"/assets/empty.js", {}}, {"/assets/junk.js", {1, 2, 3, 4, 5}}});
  for (const char* p : {"/assets/cut.js", "/assets/trailing.js", "/assets/empty.js", "/assets/junk.js"}) {
    // The dereference relies on all four paths being in the table. Their records exist but do not
    // unpack, and the request then falls back as if they were absent.
    EXPECT_EQ(read(*t.table.lookup(p)), std::nullopt) << p;
    EXPECT_EQ(answer_request(t.table, p).path, "/index.html") << p;
  }
}

TEST(AnswerRequest, NothingToServeIsA500NamingThePath) {
  Table t(std::map<std::string, std::string>{{"/assets/a.js", "x"}});
  const AssetResponse r = answer_request(t.table, "/missing/thing?q");
  EXPECT_EQ(r.status, 500);
  // The message names the path asked for, without its leading slash and query, not the last name
  // tried. A request for "/" is reported as index.html.
  EXPECT_EQ(body(r), "asset not found: missing/thing");
  EXPECT_EQ(body(answer_request(t.table, "/")), "asset not found: index.html");
}

TEST(ContentType, SignaturesThenExtensions) {
  const auto bytes = [](std::string_view s) {
    return std::vector<std::uint8_t>(s.begin(), s.end());
  };
  const std::string png = "\x89PNG\r\n\x1A\n rest";
  struct Case {
    std::string path, content, type;
  };
  // A known signature beats the extension, so PNG bytes in /x.js stay image/png, while XML needs
  // the extension to tell SVG from plain XML. An unknown extension gives text/html, no extension
  // application/octet-stream. The EPUB case pads 4 signature bytes with 26 zeros, which puts
  // "mimetype" at offset 30.
  const std::vector<Case> cases = {
      {"/x.bin", png, "image/png"},
      {"/x.js", png, "image/png"},
      {"/x.svg", "<?xml version=\"1.0\"?><svg/>", "image/svg+xml"},
      {"/x.xml", "<?xml version=\"1.0\"?><a/>", "text/xml"},
      {"/x.txt", "  <DIV class=a>", "text/html"},
      {"/x.txt", "hello", "text/plain"},
      {"/x.mjs", "export {}", "text/javascript"},
      {"/x.json", "{}", "application/json"},
      {"/x.jsonld", "{}", "application/ld+json"},
      {"/x.less", "a{}", "text/css"},
      {"/x.csv", "a,b", "text/csv"},
      {"/x.ico", "zz", "image/vnd.microsoft.icon"},
      {"/x.rtf", "zz", "application/rtf"},
      {"/x.mp4", "zz", "video/mp4"},
      {"/x.weird", "zz", "text/html"},
      {"/noext", "zz", "application/octet-stream"},
      {"/x.pdf", "%PDF-1.7", "application/pdf"},
      {"/x", std::string("PK\x03\x04", 4) + std::string(26, '\0') + "mimetypeapplication/epub+zip",
       "application/epub+zip"},
      {"/x", std::string("\0\0\0\x18" "ftypmp42", 12), "video/mp4"},
      {"/x", std::string("\0\0\0\x18" "ftypavif", 12), "image/avif"},
      {"/x", "\x1F\x8B\x08 gz", "application/gzip"},
  };
  for (const Case& c : cases) EXPECT_EQ(content_type(c.path, bytes(c.content)), c.type) << c.path << " " << c.content;
}

TEST(PercentDecode, InvalidSequencesBecomeReplacementCharacters) {
  // Only complete escapes are decoded: %C3%A4 becomes two bytes, while %zz and the cut-off %4 stay
  // as written.
  EXPECT_EQ(percent_decode_lossy("%C3%A4%zz%4"), "\xC3\xA4%zz%4");
  // The expected literal is split before "b" because b is a hex digit and would otherwise be read
  // as part of \xBD.
  EXPECT_EQ(percent_decode_lossy("a%ffb%C3"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  EXPECT_EQ(percent_decode_lossy("%ED%A0%80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD") << "a surrogate is not UTF-8";
}

TEST(EmbeddedTable, HoldsTheBuiltPageAndEveryFileItNames) {
  const UiFileTable& t = embedded_ui_files();
  ASSERT_NE(t.lookup("/index.html"), nullptr);
  // Strictly ascending neighbours rule out duplicate paths as well as a wrong order.
  for (std::size_t i = 1; i < t.files().size(); ++i) EXPECT_LT(t.files()[i - 1].path, t.files()[i].path);
  std::map<std::string, std::string> plain;
  for (const UiFile& f : t.files()) {
    auto bytes = read(f);
    // An ASSERT, since the next line dereferences the result.
    ASSERT_TRUE(bytes) << f.path;
    plain[std::string(f.path)] = std::string(bytes->begin(), bytes->end());
  }
  // Every /assets/... reference in the document, the style sheet and the
  // scripts is a file of the table.
  const std::regex ref(R"(/assets/[A-Za-z0-9._-]+)");
  std::size_t refs = 0;
  for (const auto& [path, text] : plain) {
    if (!path.ends_with(".html") && !path.ends_with(".css") && !path.ends_with(".js")) continue;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), ref); it != std::sregex_iterator(); ++it) {
      ++refs;
      EXPECT_TRUE(plain.contains(it->str())) << path << " names " << it->str();
    }
  }
  // Keeps the loop from passing without having checked anything: at least three references must
  // have been found.
  EXPECT_GT(refs, 2u);
  EXPECT_EQ(answer_request(t, "/").content_type, "text/html");
}

}  // namespace
}  // namespace pn::desktop::ui_files

/*
 * Checks three clipboard codecs against byte blocks that a Python script prints, so the expected
 * layouts do not come from the code under test. vectors() runs the script once and vec() looks a
 * block up by name. File drop blocks are tested both ways, read into paths and built from them,
 * while bitmaps are turned into BMP files and file lists into group descriptors. Refused input
 * shows as an empty list or an empty optional, in some cases with a log line that is counted.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "shell/clipboard/dib_image.hpp"
#include "shell/clipboard/file_group.hpp"
#include "shell/clipboard/hdrop.hpp"
#include "support/log_capture.hpp"

namespace pn::desktop::clipboard {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The vectors of codec_vectors.py, built with python's struct from the
// formats' layouts.
const std::map<std::string, Bytes>& vectors() {
  // A function-local static is filled on first use and then kept, so the script runs once however
  // many tests ask for a block.
  static const std::map<std::string, Bytes> table = [] {
    // The script is found next to this source file, by the path the compiler was given.
    const auto script = std::filesystem::path(__FILE__).parent_path() / "codec_vectors.py";
    std::map<std::string, Bytes> out;
    FILE* pipe = ::popen(("/usr/bin/python3 '" + script.string() + "'").c_str(), "r");
    // Without a pipe the table is empty, and the failure shows up in vec() as a missing name.
    if (!pipe) return out;
    std::string line;
    // c is an int so that EOF stays distinct from the byte 0xFF.
    for (int c; (c = std::fgetc(pipe)) != EOF;) {
      if (c != '\n') {
        line.push_back(static_cast<char>(c));
        continue;
      }
      const auto space = line.find(' ');
      Bytes bytes;
      // After the space come pairs of hex digits: the line "ab 0aff" gives the name "ab" and the
      // bytes 0x0A and 0xFF. A line that ends after the space gives an empty block.
      for (std::size_t i = space + 1; i + 1 < line.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(line.substr(i, 2), nullptr, 16)));
      out[line.substr(0, space)] = std::move(bytes);
      line.clear();
    }
    ::pclose(pipe);
    return out;
  }();
  return table;
}

const Bytes& vec(const std::string& name) {
  static const Bytes none;
  const auto it = vectors().find(name);
  EXPECT_NE(it, vectors().end()) << "no vector " << name;
  // A missing name is reported and an empty block returned, so the test goes on. The block is
  // static because the function returns a reference.
  return it == vectors().end() ? none : it->second;
}

constexpr std::string_view kNonLocal = "clipboard file list names a non-local path; the whole clip is ignored";

TEST(ClipCodecs, AFileDropBlockYieldsLocalDrivePathsOrNothing) {
  struct Case {
    const char* vector;
    std::vector<std::string> paths;
    bool warns;
  };
  // Drive letters may be small and either slash may follow them. The bytes EF BF BD in the third
  // case are U+FFFD, the replacement for text that is not valid UTF-16.
  const Case cases[] = {
      {"wide_two", {"C:\\a.txt", "d:/b c"}, false},
      {"wide_no_final_nul", {"C:\\a", "E:\\last"}, false},
      {"wide_surrogate", {"C:\\\xEF\xBF\xBDx"}, false},
      {"ansi_ascii", {"C:\\one", "D:\\two"}, false},
      {"gap_after_header", {"C:\\g"}, false},
      {"payload_cxa", {"C:\\x\\a"}, false},
      // Malformed blocks and ANSI bytes past ASCII: silently nothing.
      {"ansi_high", {}, false},
      {"short", {}, false},
      {"first_below", {}, false},
      {"first_beyond", {}, false},
      {"first_at_end", {}, false},
      {"wide_odd_byte", {}, false},
      {"payload_empty", {}, false},
      // One name that is not on a local drive refuses the whole list.
      {"wide_unc", {}, true},
      {"wide_relative", {}, true},
      {"wide_bare_drive", {}, true},
      {"wide_digit_drive", {}, true},
  };
  for (const auto& c : cases) {
    // A fresh capture per case keeps warnings of earlier cases out of the count.
    pn::test::LogCapture log;
    EXPECT_EQ(hdrop_file_list(vec(c.vector)), c.paths) << c.vector;
    EXPECT_EQ(log.with_message(kNonLocal).size(), c.warns ? 1u : 0u) << c.vector;
  }

  const auto many = hdrop_file_list(vec("wide_5000"));
  // A longer list is cut after 4096 names and not refused, unlike in the file group below.
  ASSERT_EQ(many.size(), 4096u);
  EXPECT_EQ(many.front(), "C:\\f0");
  EXPECT_EQ(many.back(), "C:\\f4095");
}

TEST(ClipCodecs, ADropBlockOfLocalPathsMatchesTheLayout) {
  const std::vector<std::string> one{"C:\\x\\a"};
  EXPECT_EQ(hdrop_payload(one), vec("payload_cxa"));
  EXPECT_EQ(hdrop_payload({}), vec("payload_empty"));
  // A NUL inside a path would end the name early: it is left out.
  const std::vector<std::string> with_nul{std::string("C:\\x\0\\a", 7)};
  EXPECT_EQ(hdrop_payload(with_nul), vec("payload_cxa"));
  // Paths past ASCII and past the basic plane read back as written.
  const std::vector<std::string> wide{"C:\\\xC3\xA9t\xC3\xA9.txt", "D:/\xF0\x9F\x98\x80"};
  const auto block = hdrop_payload(wide);
  // 20 header bytes, then two bytes per UTF-16 unit: 3 + 7 units and a terminator, 3 + 2 units and
  // a terminator, and a last terminator for the list. That makes 20 + 22 + 12 + 2 = 56.
  EXPECT_EQ(block.size(), 20u + 2 * (3 + 7 + 1) + 2 * (3 + 2 + 1) + 2);
  EXPECT_EQ(hdrop_file_list(block), wide);
}

TEST(ClipCodecs, ABitmapBecomesABmpFileWithItsPixelOffset) {
  struct Case {
    const char* dib;
    const char* bmp;  // nullptr: refused
  };
  const Case cases[] = {
      {"dib24", "bmp24"},            // pixel offset 54
      {"dib8", "bmp8"},              // 54 + 256 colours = 1078
      {"dib32bf", "bmp32bf"},        // 54 + 12 mask bytes = 66
      {"dib124", "bmp124"},          // masks live in the larger header
      {"dib8used2", "bmp8used2"},    // the colours it says it uses
      {"dib_jpeg", nullptr},
      {"dib_png", nullptr},
      {"dib_header64", nullptr},
      {"dib_bits0", nullptr},
      {"dib_bits48", nullptr},
      {"dib_used_65537", nullptr},
      {"dib_short", nullptr},
      {"dib_table_past_end", nullptr},
      {"dib_header_past_block", nullptr},
  };
  for (const auto& c : cases) {
    const auto bmp = dib_to_bmp(vec(c.dib));
    if (c.bmp) {
      ASSERT_TRUE(bmp.has_value()) << c.dib;
      EXPECT_EQ(*bmp, vec(c.bmp)) << c.dib;
    } else {
      EXPECT_FALSE(bmp.has_value()) << c.dib;
    }
  }
  pn::test::LogCapture log;
  EXPECT_FALSE(dib_to_bmp(vec("dib_png")));
  EXPECT_EQ(log.with_message("clipboard CF_DIB carries an embedded stream; not wrapping it").size(), 1u);
  EXPECT_FALSE(dib_to_bmp(vec("dib_bits48")));
  // The bitmap with 48 bits is refused without a log line, so both calls together leave one line
  // for this target. Each comparison adds 0 or 1.
  std::size_t image_lines = 0;
  for (const auto& e : log.events()) image_lines += e.target == "pellun_desktop_lib::clipboard::win::image";
  EXPECT_EQ(image_lines, 1u);
}

TEST(ClipCodecs, AFileGroupDescribesCleanRelativePaths) {
  using promise_plan::AnnouncedFile;
  // The size does not fit in 32 bits, so it has to be split: the high half is 1 and the low half
  // 5.
  const std::vector<AnnouncedFile> big{{"dir/x.txt", (std::uint64_t{1} << 32) + 5}};
  EXPECT_EQ(file_group_descriptor(big), vec("fgd_dir_x"));
  const std::vector<AnnouncedFile> two{{"a.txt", 0}, {"b/\xC3\xA9.bin", 70000}};
  EXPECT_EQ(file_group_descriptor(two), vec("fgd_two"));

  EXPECT_FALSE(file_group_descriptor({}));
  const std::vector<AnnouncedFile> too_many(4097, AnnouncedFile{"f", 1});
  EXPECT_FALSE(file_group_descriptor(too_many));
  const std::vector<AnnouncedFile> at_cap(4096, AnnouncedFile{"f", 1});
  // A count of 4 bytes and 592 bytes per file make 2424836 bytes. One file more, as in the list of
  // 4097 above, refuses the group.
  EXPECT_EQ(file_group_descriptor(at_cap)->size(), 4u + 592u * 4096u);

  // The name field holds 260 units including the terminating NUL, so 259 is the longest name that
  // fits.
  const std::string long_name(259, 'n'), too_long(260, 'n');
  EXPECT_TRUE(file_group_descriptor(std::vector<AnnouncedFile>{{long_name, 1}}));
  const std::vector<std::string> bads{"", "/abs", "a/../b", "a\\b", "a//b", "./a", "a/", "a:b", "a*", "q?", "p|", "x\"y",
                                "<a", "b>", std::string("t\x1f"), too_long};
  for (const auto& bad : bads) {
    // The good first entry shows that one bad path refuses the whole group instead of being
    // skipped.
    EXPECT_FALSE(file_group_descriptor(std::vector<AnnouncedFile>{{"ok.txt", 1}, {bad, 1}})) << bad;
  }
}

}  // namespace
}  // namespace pn::desktop::clipboard

/*
 * Checks how a name offered by a sender becomes a path in the download folder. First
 * safe_file_name reduces the offer to one usable component of limited length, or to nothing. Then
 * unique_download_path looks at what the folder already holds and numbers the name if it is taken.
 * Both count the limit in bytes, yet must cut between UTF-8 characters.
 */
#include "transfer/download_names.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "domain/record/text.hpp"
#include "platform/posix/file_storage.hpp"
#include "support/temp_dir.hpp"

namespace pn {
namespace {

TEST(SafeFileName, KeepsTheLastComponentAndRefusesTheRest) {
  struct Case {
    std::string offered;
    std::optional<std::string> safe;
  };
  // Either slash separates components, whatever the host, and a trailing one is dropped. What is
  // left is refused if it is empty, a dot name, invalid UTF-8 or holds a control byte. The entry
  // with a NUL passes its length explicitly, since the literal alone would end at "a" and be
  // accepted.
  const Case cases[] = {
      {"report.pdf", "report.pdf"},
      {"dir/sub/report.pdf", "report.pdf"},
      {"dir\\report.pdf", "report.pdf"},
      {"/etc/passwd", "passwd"},
      {"..\\..\\evil.exe", "evil.exe"},
      {"photos/", "photos"},
      {"..", std::nullopt},
      {".", std::nullopt},
      {"", std::nullopt},
      {"a/..", std::nullopt},
      {"/", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {"tab\there", std::nullopt},
      {"bell\x7f", std::nullopt},
      {"\xff\xfe.txt", std::nullopt},
      {"caf\xc3\xa9.txt", "caf\xc3\xa9.txt"},
      {".bashrc", ".bashrc"},
  };
  for (const auto& c : cases) EXPECT_EQ(transfer::safe_file_name(c.offered), c.safe) << c.offered;
}

// A name no file system here takes is shortened so it can be saved: the
// stem gives way, the extension stays, a cut never splits a character.
TEST(SafeFileName, ANameOverTheLimitIsShortenedKeepingItsExtension) {
  const std::string e_acute = "\xc3\xa9";
  std::string accented;
  while (accented.size() < 300) accented += e_acute;
  struct Case {
    std::string offered;
    std::string safe;
  };
  // The limit is 255 bytes with the extension included, so ".bin" leaves 251 for the stem.
  // Two-byte characters can fill only 250 of those. In the fourth entry the part after the dot is
  // itself too long to keep, so the whole name is simply cut at 255.
  const Case cases[] = {
      {"dir/" + std::string(300, 'n') + ".bin", std::string(251, 'n') + ".bin"},
      {accented + ".pdf", accented.substr(0, 250) + ".pdf"},  // 251 would end inside a character
      {std::string(300, 'n'), std::string(255, 'n')},
      {"a." + std::string(298, 'x'), ("a." + std::string(298, 'x')).substr(0, 255)},  // no extension to keep
      {std::string(255, 'k'), std::string(255, 'k')},
  };
  for (const auto& c : cases) {
    auto got = transfer::safe_file_name(c.offered);
    ASSERT_TRUE(got) << c.offered;
    EXPECT_EQ(*got, c.safe);
    EXPECT_LE(got->size(), transfer::kMaxNameBytes);
    EXPECT_TRUE(record::valid_utf8(*got));
  }
}

TEST(UniqueDownloadPath, NumbersTakenNamesBeforeTheExtension) {
  test::TempDir dir;
  platform::posix::FileStorage host(dir.path());
  for (const char* taken : {"photo.jpg", "photo (2).jpg", "notes", ".bashrc", "archive.tar.gz"})
    std::ofstream(dir / taken) << "x";
  // Numbering starts at 2 and takes the first free number. Only the last dot starts an extension,
  // hence "archive.tar (2).gz", and a leading dot starts none, so ".bashrc" is numbered at its
  // end.
  const std::pair<std::string, std::string> cases[] = {
      {"photo.jpg", "photo (3).jpg"},   {"notes", "notes (2)"},
      {".bashrc", ".bashrc (2)"},       {"archive.tar.gz", "archive.tar (2).gz"},
      {"fresh.txt", "fresh.txt"},
  };
  for (const auto& [name, want] : cases)
    EXPECT_EQ(transfer::unique_download_path(host, dir.path(), name, 7), dir / want) << name;
}

// A taken name of 255 bytes: the numbered one still fits the file system,
// keeps its extension and stays UTF-8 (a cut never splits a character).
TEST(UniqueDownloadPath, ANumberedLongNameFitsTheNameLimit) {
  test::TempDir dir;
  platform::posix::FileStorage host(dir.path());
  const std::string e_acute = "\xc3\xa9";
  std::string accented;
  while (accented.size() + e_acute.size() <= 251) accented += e_acute;
  // 255 bytes in all, nearly all of them after the dot. Treating that as an extension to keep
  // would leave no room for the number, so the case expects none.
  const std::string long_ext = "a." + std::string(253, 'x');
  struct Case {
    std::string name;
    std::string ext;
  };
  const Case cases[] = {
      {std::string(251, 's') + ".txt", ".txt"},
      {accented + "x" + ".txt", ".txt"},
      {std::string(255, 'n'), ""},
      {long_ext, ""},
  };
  for (const auto& c : cases) {
    // Guards the table itself: a shorter name would leave room for the number and never reach the
    // cut under test.
    ASSERT_EQ(c.name.size(), 255u) << c.name.size();
    std::ofstream(dir / c.name) << "x";
    ASSERT_TRUE(std::filesystem::exists(dir / c.name));
    const auto got = transfer::unique_download_path(host, dir.path(), c.name, 7).filename().string();
    EXPECT_LE(got.size(), 255u) << got;
    // " (2)" and ".txt" take eight bytes, leaving at most 247 for the stem. In the accented case
    // 247 falls inside a two-byte character, so the cut has to come earlier.
    EXPECT_TRUE(got.ends_with(" (2)" + c.ext)) << got;
    EXPECT_TRUE(record::valid_utf8(got)) << got;
    // Creating the file lets the real file system judge the name, beyond the length count above.
    EXPECT_TRUE(std::ofstream(dir / got) << "y") << got;
    EXPECT_TRUE(std::filesystem::exists(dir / got)) << got;
  }
}

TEST(UniqueDownloadPath, AllNumbersTakenGivesATimeStampedName) {
  test::TempDir dir;
  platform::posix::FileStorage host(dir.path());
  std::ofstream(dir / "a.txt") << "x";
  // Takes every number from 2 to 999 as well as the plain name, using numbered_name so the files
  // are spelled as the search expects. Only then does the last argument, the time stamp, appear in
  // the result; the other tests pass 7 and never see it.
  for (int n = 2; n <= 999; ++n) std::ofstream(dir / transfer::numbered_name("a.txt", n)) << "x";
  EXPECT_EQ(transfer::unique_download_path(host, dir.path(), "a.txt", 1765000000123), dir / "a (1765000000123).txt");
}

}  // namespace
}  // namespace pn

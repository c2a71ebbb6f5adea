// The send commands' file lists: paths matched by fileId text to the first
// file of that id, then every file must have a path and decode, the first
// failure deciding; and the offer commands' recipient check.
#include "commands/file_paths.hpp"

#include <gtest/gtest.h>

namespace pn::desktop::commands {
namespace {

// Every hex field made here is valid, 64 digits for 32 bytes, so a test spoils only what it means
// to; the id is the caller's and needs 32 digits for 16 bytes.
FileMeta file(std::string id) {
  FileMeta m;
  m.file_id = std::move(id);
  m.name = "a.txt";
  m.size = 3;
  m.mime_type = "text/plain";
  m.merkle_root = std::string(64, 'b');
  m.block_hashes = {std::string(64, 'c')};
  m.block_size = 4096;
  m.sha256 = std::string(64, 'd');
  return m;
}

FilePathEntry at(std::string id, std::string path) { return {std::move(id), std::move(path)}; }

const std::string kA(32, 'a'), kB(32, 'b');

TEST(FilePaths, MatchingAndChecksTakeTheFirstFailureInOrder) {
  // One digit short of the required 64.
  FileMeta bad_sha = file(kB);
  bad_sha.sha256 = std::string(63, 'd');
  FileMeta all_bad = file("zz");
  all_bad.merkle_root = "x";
  all_bad.sha256 = "y";
  // The bad hash follows a good one, so checking just the first block would miss it.
  FileMeta bad_block = file(kB);
  bad_block.block_hashes.push_back("00");
  struct Row {
    const char* what;
    std::vector<FileMeta> files;
    std::vector<FilePathEntry> paths;
    std::string message;
  };
  // Path entries are matched before any file is checked, which is why an unknown id is an error
  // even when all files have paths. With two files of one id, "/p" and then "/q" both land on the
  // first, and the second fails for want of a path. Within a file the id is decoded before the
  // other hex fields.
  const Row rows[] = {
      {"an entry naming no file, though every file has a path", {file(kA)}, {at(kA, "/p"), at(kB, "/q")},
       "unknown file_id: " + kB},
      {"an id in another letter case is another id", {file(kA)}, {at(std::string(32, 'A'), "/p")},
       "unknown file_id: " + std::string(32, 'A')},
      {"two files of one id: both paths go to the first", {file(kA), file(kA)}, {at(kA, "/p"), at(kA, "/q")},
       "no local file path set for file " + kA},
      {"no paths at all", {file(kA)}, {}, "no local file path set for file " + kA},
      {"an empty path leaves the file without one", {file(kA)}, {at(kA, "")}, "no local file path set for file " + kA},
      {"a short sha256 after a good id and root", {file(kA), bad_sha}, {at(kA, "/p"), at(kB, "/q")},
       "sha256 must be 32-byte hex"},
      {"every hex field bad: the id is named", {all_bad}, {at("zz", "/p")}, "file_id must be 16-byte hex"},
      {"one bad block hash among good ones", {bad_block}, {at(kB, "/p")}, "block hash must be 32-byte hex"},
      {"a file without a path stops before a later file's bad hex", {file(kA), all_bad}, {at("zz", "/p")},
       "no local file path set for file " + kA},
  };
  for (const auto& row : rows) {
    auto got = outgoing_files(row.files, row.paths);
    // Stops here on an unexpected success, as there would be no error to read on the next line.
    ASSERT_FALSE(got) << row.what;
    EXPECT_EQ(got.error(), DesktopError::make(ErrorKind::InvalidArgument, row.message)) << row.what;
  }
}

TEST(FilePaths, TheLaterPathWinsAndTheFilesKeepTheirOrderAndKind) {
  // Ids are matched as text, so the path entry must use the same upper case, although decoding
  // accepts either.
  FileMeta text = file(std::string(32, 'F'));  // upper-case hex decodes
  text.kind = "text";
  FileMeta plain = file(kA);
  plain.kind = "Text";  // only "text" marks a message
  // An empty file is valid: no block hashes, size and block size 0, and even no name.
  FileMeta empty = file(kB);
  empty.block_hashes.clear();
  empty.size = 0;
  empty.block_size = 0;
  empty.name.clear();
  // The id `kA` is listed twice, first with "/old" and later with "/new", which replaces it. The
  // result follows the order of the files, not that of the paths.
  auto got = outgoing_files({text, plain, empty}, {at(kA, "/old"), at(std::string(32, 'F'), "/t"), at(kA, "/new"),
                                                   at(kB, "/e")});
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].path, "/t");
  EXPECT_TRUE((*got)[0].is_message);
  // The digits "FF" decode to the single byte 0xFF.
  EXPECT_EQ((*got)[0].desc.file_id[0], 0xFF);
  EXPECT_EQ((*got)[1].path, "/new");
  EXPECT_FALSE((*got)[1].is_message);
  EXPECT_EQ((*got)[2].path, "/e");
  EXPECT_TRUE((*got)[2].desc.block_hashes.empty());
}

TEST(FilePaths, AccountIdsMustBeSixtyFourLowerCaseHex) {
  // The function returns the error, so an empty result means the id is valid.
  EXPECT_FALSE(validate_account_id(std::string(64, 'a')));
  EXPECT_FALSE(validate_account_id("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
  // Each entry breaks one rule: letter case, one digit too few, one too many, a letter beyond f at
  // the right length, and no text at all. Upper case is refused here, although file ids may use
  // it.
  for (const std::string& bad : {std::string(64, 'A'), std::string(63, 'a'), std::string(65, 'a'),
                                std::string(63, 'a') + "g", std::string()}) {
    auto e = validate_account_id(bad);
    ASSERT_TRUE(e) << bad;
    EXPECT_EQ(*e, DesktopError::make(ErrorKind::InvalidArgument, "account_id must be 64 lowercase hex chars"));
  }
}

}  // namespace
}  // namespace pn::desktop::commands

// The files a copy carries: the folder walk's limits and order, what is
// left out, the small and large descriptions, and the background hash's
// refusals.
#include "services/clipboard/copied_files.hpp"

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "domain/crypto/encoding.hpp"
#include "support/temp_dir.hpp"

namespace pn::clipboard::copied {
namespace {

namespace fs = std::filesystem;

// Creates the parent folders as well, so a test can lay out a whole tree by writing its files.
void write(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Shows "-" for an entry without a relative path, which is how collect marks a file that was
// copied by itself.
std::vector<std::string> rels(const std::vector<CopiedEntry>& e) {
  std::vector<std::string> out;
  for (const auto& x : e) out.push_back(x.rel_path.value_or("-"));
  return out;
}

TEST(CopiedFiles, AFolderIsWalkedInNameOrderWithoutLinksOrEmptyFiles) {
  test::TempDir dir;
  write(dir / "docs" / "b.txt", "bb");
  write(dir / "docs" / "a.txt", "a");
  write(dir / "docs" / "sub" / "c.txt", "ccc");
  write(dir / "docs" / "empty", "");
  fs::create_symlink(dir / "docs" / "a.txt", dir / "docs" / "link");
  fs::create_directory_symlink(dir / "docs" / "sub", dir / "docs" / "sublink");
  write(dir / "lone.txt", "lone");
  auto got = collect({dir / "docs", dir / "lone.txt"});
  ASSERT_TRUE(got) << got.error().display();
  // Neither the links nor the empty file appear. Names are sorted, so the result doesn't depend on
  // the order in which the file system lists them.
  EXPECT_EQ(rels(*got), (std::vector<std::string>{"docs/a.txt", "docs/b.txt", "docs/sub/c.txt", "-"}));
  EXPECT_EQ((*got)[2].size, 3u);
  auto d = describe(*got);
  ASSERT_TRUE(d) << d.error().display();
  EXPECT_FALSE(d->large);
  // Once one entry has a relative path, describe gives every file one, and the lone file gets its
  // plain name. A copy of lone files only has no list at all.
  EXPECT_EQ(*d->rel_paths, (std::vector<std::string>{"docs/a.txt", "docs/b.txt", "docs/sub/c.txt", "lone.txt"}));
  EXPECT_EQ(encoding::to_hex(d->files[0].sha256),
            "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb");  // sha256("a")
  // What a clip carries of them: no block hashes, no merkle root.
  const auto carried = clip_file_descs(d->files);
  EXPECT_TRUE(carried[0].block_hashes.empty());
  EXPECT_EQ(carried[0].merkle_root, Hash32{});
  EXPECT_EQ(carried[0].sha256, d->files[0].sha256);
  EXPECT_EQ(carried[0].file_id, d->files[0].file_id);
}

TEST(CopiedFiles, LimitsOfACopy) {
  test::TempDir dir;
  fs::path p = dir / "d";
  // p starts with one "d" and the loop adds 32 more, which puts the last folder at depth 33.
  for (int i = 2; i <= 33; ++i) p /= "d";
  write(p / "f", "x");  // a file in the folder at depth 33
  // "n/" and four folders of 100 bytes, then a name of 106: 512 bytes.
  fs::path mid;
  for (int i = 0; i < 4; ++i) mid /= std::string(100, static_cast<char>('a' + i));
  write(dir / "n" / mid / std::string(106, 'f'), "x");
  // One byte longer than the path under "n", which makes 513 and crosses the limit.
  write(dir / "m" / mid / std::string(107, 'f'), "x");
  for (int i = 0; i < 257; ++i) write(dir / "many" / fmt::format("{:03}", i), "x");
  write(dir / "one" / "same" / "f", "x");
  write(dir / "two" / "same" / "g", "x");
  write(dir / "lone-empty", "");
  write(dir / "only-empty" / "e", "");
  // The 17 equal paths hit a limit of 16 on what was selected, separate from the 256 files a walk
  // may yield. Two folders of the same name clash, but a folder and a lone file of any name don't.
  struct Case {
    std::vector<fs::path> paths;
    std::string error;  // empty: accepted
  } cases[] = {
      {{dir / "d" / "d"}, ""},  // the deepest folder at depth 32
      {{dir / "d"}, "copied folder nests deeper than 32 levels"},
      {{dir / "n"}, ""},
      {{dir / "m"}, "a path inside the copied folder is longer than 512 bytes"},
      {{dir / "many"}, "clipboard file clip holds 257 files, over the 256-file limit"},
      {std::vector<fs::path>(17, dir / "lone-empty"), "clipboard file clip holds 17 files, over the 16-file limit"},
      {{dir / "one" / "same", dir / "two" / "same"},
       "two copied folders are both named \"same\" — they would merge into one"},
      {{dir / "one" / "same", dir / "two" / "same" / "g"}, ""},
      {{dir / "only-empty"}, "clipboard file clip has no transferable files"},
      {{dir / "missing"}, "stat missing: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto got = collect(c.paths);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.paths[0] << ": " << got.error().display();
    } else {
      ASSERT_FALSE(got) << c.paths[0];
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
  // 256 files pass.
  fs::remove(dir / "many" / "256");
  // The names ran from 000 to 256, so exactly 256 files are left after the removal.
  EXPECT_TRUE(collect({dir / "many"}));
  // A lone empty file is kept, then refused when described.
  auto lone = collect({dir / "lone-empty"});
  ASSERT_TRUE(lone);
  // Inside a folder an empty file is skipped silently, but one chosen by itself gives an error, so
  // the user learns why nothing was copied.
  auto d = describe(*lone);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "empty file");
}

TEST(CopiedFiles, PastSixtyFourMebibytesTheHashesWaitAndAChangedFileIsRefused) {
  test::TempDir dir;
  // resize_file needs an existing file, hence the empty write first. Growing it fills the rest
  // with zeros, so 64 MiB need not be written out by the test.
  auto sparse = [&](const fs::path& f, std::uint64_t size) {
    write(f, "");
    fs::resize_file(f, size);
  };
  // The limit is inclusive: a copy of exactly kSmallClipBytes is hashed at once.
  sparse(dir / "exact", kSmallClipBytes);
  auto small = describe(*collect({dir / "exact"}));
  ASSERT_TRUE(small);
  EXPECT_FALSE(small->large);
  EXPECT_NE(small->files[0].sha256, Hash32{});

  sparse(dir / "big", kSmallClipBytes + 1);
  auto entries = collect({dir / "big"});
  auto large = describe(*entries);
  ASSERT_TRUE(large);
  EXPECT_TRUE(large->large);
  // An all-zero hash stands for one not computed yet, while size and block size are already filled
  // in.
  EXPECT_EQ(large->files[0].sha256, Hash32{});
  EXPECT_EQ(large->files[0].size, kSmallClipBytes + 1);
  EXPECT_EQ(large->files[0].block_size, 4'194'304u);
  EXPECT_FALSE(large->rel_paths);

  // The size noted at copy time is passed along so the hash can tell whether the file has changed
  // since.
  auto hashed = hash_copied(dir / "big", large->files[0].file_id, kSmallClipBytes + 1);
  ASSERT_TRUE(hashed) << hashed.error().display();
  EXPECT_EQ(hashed->file_id, large->files[0].file_id);
  // 67,108,865 bytes in blocks of 4,194,304 make 16 full blocks and one of a single byte, so 17
  // hashes.
  EXPECT_EQ(hashed->block_hashes.size(), 17u);
  EXPECT_NE(hashed->sha256, Hash32{});

  // A single extra byte is enough for the refusal, as the receiver was told the earlier size.
  fs::resize_file(dir / "big", kSmallClipBytes + 2);
  auto grown = hash_copied(dir / "big", large->files[0].file_id, kSmallClipBytes + 1);
  ASSERT_FALSE(grown);
  EXPECT_EQ(grown.error().message(),
            fmt::format("clipboard: {} changed size between the copy (67108865) and the hash (67108866) — refusing "
                        "to serve it",
                        (dir / "big").string()));
  fs::remove(dir / "big");
  // A folder now sits at the same path. The error names the file type and not the size, so the
  // type is checked first.
  fs::create_directory(dir / "big");
  auto folder = hash_copied(dir / "big", large->files[0].file_id, kSmallClipBytes + 1);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(),
            fmt::format("clipboard: {} is no longer a regular file — refusing to hash it", (dir / "big").string()));
}

}  // namespace
}  // namespace pn::clipboard::copied

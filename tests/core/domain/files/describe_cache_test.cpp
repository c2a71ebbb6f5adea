#include "domain/files/describe_cache.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace pn::file_meta {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Written an hour ago: a file written just now is never remembered.
void put_settled(const fs::path& p, std::string_view text) {
  put(p, text);
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(1));
}

struct Counting {
  int calls = 0;
  DescribeCache::Describer describer() {
    return [this](const fs::path& p, std::uint32_t b, crypto::RandomSource& r, EmptyFile e) {
      ++calls;
      return describe_file(p, b, r, e);
    };
  }
};

TEST(DescribeCache, AnUnchangedFileIsHashedOnceAndGetsAFreshIdEachTime) {
  test::TempDir dir;
  put_settled(dir / "a", "first contents");
  Counting count;
  DescribeCache cache(8, count.describer());
  auto one = cache.describe(dir / "a", 0);
  auto two = cache.describe(dir / "a", 0);
  ASSERT_TRUE(one && two);
  EXPECT_EQ(count.calls, 1);
  EXPECT_EQ(two->sha256, one->sha256);
  EXPECT_EQ(two->block_hashes, one->block_hashes);
  EXPECT_NE(two->file_id, one->file_id);

  // Another block size is another description.
  ASSERT_TRUE(cache.describe(dir / "a", 4));
  EXPECT_EQ(count.calls, 2);

  // Same size, new bytes: the stamp moved, so it is read again; and, written
  // just now, it is read again on the next ask too.
  put(dir / "a", "other contents");
  auto three = cache.describe(dir / "a", 0);
  ASSERT_TRUE(three);
  EXPECT_EQ(count.calls, 3);
  EXPECT_EQ(three->sha256, crypto::sha256(crypto::as_bytes("other contents")));
  ASSERT_TRUE(cache.describe(dir / "a", 0));
  EXPECT_EQ(count.calls, 4);

  // Set back an hour again: settled, so remembered once more.
  fs::last_write_time(dir / "a", fs::file_time_type::clock::now() - std::chrono::hours(1));
  ASSERT_TRUE(cache.describe(dir / "a", 0));
  ASSERT_TRUE(cache.describe(dir / "a", 0));
  EXPECT_EQ(count.calls, 5);
}

TEST(DescribeCache, FailuresAreNotRememberedAndTheLeastRecentlyUsedGoesFirst) {
  test::TempDir dir;
  Counting count;
  DescribeCache cache(2, count.describer());
  EXPECT_FALSE(cache.describe(dir / "missing", 0));
  EXPECT_FALSE(cache.describe(dir / "missing", 0));
  EXPECT_EQ(count.calls, 2);
  put_settled(dir / "empty", "");
  EXPECT_TRUE(cache.describe(dir / "empty", 0, crypto::os_random(), EmptyFile::Describe));
  // Remembered, but still refused where an empty file is not wanted.
  auto refused = cache.describe(dir / "empty", 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "empty file");

  put_settled(dir / "a", "a");
  put_settled(dir / "b", "b");
  count.calls = 0;
  ASSERT_TRUE(cache.describe(dir / "a", 0));
  ASSERT_TRUE(cache.describe(dir / "a", 0));
  ASSERT_TRUE(cache.describe(dir / "b", 0));  // evicts "empty", the least recently used
  EXPECT_EQ(cache.size(), 2u);
  ASSERT_TRUE(cache.describe(dir / "a", 0));
  EXPECT_EQ(count.calls, 2);
  ASSERT_TRUE(cache.describe(dir / "empty", 0, crypto::os_random(), EmptyFile::Describe));  // evicts "b"
  ASSERT_TRUE(cache.describe(dir / "a", 0));
  EXPECT_EQ(count.calls, 3);
  ASSERT_TRUE(cache.describe(dir / "b", 0));
  EXPECT_EQ(count.calls, 4);
}

// The cache the page's picks go through holds a pick of more files than a
// few hundred: one of 300 is all remembered, so picking it again reads none.
TEST(DescribeCache, TheDefaultCacheHoldsALargePickWhole) {
  test::TempDir dir;
  DescribeCache cache;
  constexpr std::size_t kFiles = 300;
  for (std::size_t i = 0; i < kFiles; ++i) {
    const auto p = dir / ("f" + std::to_string(i));
    put_settled(p, std::to_string(i));
    ASSERT_TRUE(cache.describe(p, 0));
  }
  EXPECT_EQ(cache.size(), kFiles);
}

}  // namespace
}  // namespace pn::file_meta

/*
 * Checks describe_file on files written to a temporary directory, comparing its size, whole-file
 * digest, block digests and Merkle root with values worked out separately through sha256 and
 * merkle_root. The first test pins merkle_root to hand-built leaf and node hashes, which is what
 * lets the later tests use it as a reference. Passing in the random source makes the file id
 * predictable in one test and makes the id draw fail in another.
 */
#include "domain/files/file_meta.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>

#include "domain/crypto/merkle.hpp"
#include "support/temp_dir.hpp"

namespace pn::file_meta {
namespace {

namespace fs = std::filesystem;
using crypto::as_bytes;
using crypto::sha256;

// The stream is a temporary, so it is closed at the end of the statement and the bytes can be read
// by the next line of a test.
void put(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

// Fills the whole buffer with the number of the current call, so the first draw gives bytes of 1
// and the second bytes of 2. With broken set, a call is still counted but leaves the buffer
// untouched.
struct CountingRandom final : crypto::RandomSource {
  int calls = 0;
  bool broken = false;
  std::expected<void, std::string> fill(std::span<std::uint8_t> out) override {
    ++calls;
    if (broken) return std::unexpected("no entropy");
    for (auto& b : out) b = static_cast<std::uint8_t>(calls);
    return {};
  }
};

TEST(MerkleRoot, PairsNeighboursAndCarriesTheOddNodeUp) {
  const crypto::Digest32 h0 = sha256(as_bytes("a")), h1 = sha256(as_bytes("b")), h2 = sha256(as_bytes("c"));
  // Leaves and inner nodes are hashed under different one-byte prefixes, so a leaf's input cannot
  // be taken for a node's. The view's length of 1 has to be explicit, because read as a C string
  // "\x00" has length zero.
  auto leaf = [](const crypto::Digest32& h) { return sha256({crypto::ByteView((const std::uint8_t*)"\x00", 1), h}); };
  auto node = [](const crypto::Digest32& l, const crypto::Digest32& r) {
    return sha256({crypto::ByteView((const std::uint8_t*)"\x01", 1), l, r});
  };
  EXPECT_EQ(crypto::merkle_root({}), crypto::Digest32{});
  const crypto::Digest32 one[] = {h0};
  EXPECT_EQ(crypto::merkle_root(one), leaf(h0));
  const crypto::Digest32 three[] = {h0, h1, h2};
  // The third leaf has no neighbour, so it rises to the next level as it is. It is neither paired
  // with a copy of itself nor hashed again on the way.
  EXPECT_EQ(crypto::merkle_root(three), node(node(leaf(h0), leaf(h1)), leaf(h2)));
}

TEST(DescribeFile, HashesTheFileWholeAndPerBlock) {
  test::TempDir dir;
  put(dir / "notes.txt", "0123456789");
  CountingRandom random;
  auto d = describe_file(dir / "notes.txt", 4, random);
  ASSERT_TRUE(d) << d.error().display();
  EXPECT_EQ(d->file_name, "notes.txt");
  EXPECT_EQ(d->size, 10u);
  EXPECT_EQ(d->block_size, 4u);
  EXPECT_EQ(d->sha256, sha256(as_bytes("0123456789")));
  // Ten bytes in blocks of 4 split as 4, 4 and 2. The last digest covers just "89", with no
  // padding up to the block size.
  ASSERT_EQ(d->block_hashes.size(), 3u);
  EXPECT_EQ(d->block_hashes[0], sha256(as_bytes("0123")));
  EXPECT_EQ(d->block_hashes[2], sha256(as_bytes("89")));
  EXPECT_EQ(d->merkle_root, crypto::merkle_root(d->block_hashes));
  Id16 expected_id;
  expected_id.fill(1);  // the first draw of the counting source
  EXPECT_EQ(d->file_id, expected_id);
  EXPECT_FALSE(d->kind);

  auto whole = describe_file(dir / "notes.txt");  // 0: the default block size
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->block_size, kDefaultBlockSize);
  // Ten bytes fit in one default block, so the single block digest equals the digest of the whole
  // file.
  EXPECT_EQ(whole->block_hashes, std::vector<Hash32>{sha256(as_bytes("0123456789"))});
  auto exact = describe_file(dir / "notes.txt", 5);  // an exact multiple: no short last block
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->block_hashes.size(), 2u);
}

// Sizes either side of where the hashing moves onto several threads, with
// block sizes that divide a read evenly and ones that do not.
TEST(DescribeFile, LargeFilesHashTheSameOnEveryPath) {
  test::TempDir dir;
  constexpr std::uint64_t kMiB = 1 << 20;
  std::vector<std::uint8_t> bytes(13 * kMiB + 7);
  // The contents vary with the index yet are the same on each run, so a failing case can be
  // repeated.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
  struct Case {
    std::uint64_t size;
    std::uint32_t block;
  };
  const Case cases[] = {
      {12 * kMiB - 1, kDefaultBlockSize}, {12 * kMiB, kDefaultBlockSize}, {12 * kMiB + 1, kDefaultBlockSize},
      {13 * kMiB + 7, kDefaultBlockSize}, {13 * kMiB + 7, 1 << 20},        {13 * kMiB + 7, 1'000'003},
      {12 * kMiB + 5, 4096},              {13 * kMiB + 7, kMaxBlockSize - 1},
  };
  for (const auto& c : cases) {
    const crypto::ByteView data(bytes.data(), static_cast<std::size_t>(c.size));
    {
      // The inner scope closes the stream, and so flushes it, before describe_file opens the file.
      // Truncation matters because cases share one path and a shorter one can follow a longer one.
      std::ofstream out(dir / "big", std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }
    std::vector<Hash32> blocks;
    // The reference digests come from one plain pass over memory. The min cuts the last block
    // short: 12 MiB + 5 bytes in blocks of 4096 gives 3072 full blocks and one of 5 bytes.
    for (std::uint64_t at = 0; at < c.size; at += c.block)
      blocks.push_back(sha256(data.subspan(static_cast<std::size_t>(at),
                                           static_cast<std::size_t>(std::min<std::uint64_t>(c.block, c.size - at)))));
    auto d = describe_file(dir / "big", c.block);
    ASSERT_TRUE(d) << d.error().display();
    EXPECT_EQ(d->size, c.size) << c.size << "/" << c.block;
    EXPECT_EQ(d->sha256, sha256(data)) << c.size << "/" << c.block;
    EXPECT_EQ(d->block_hashes, blocks) << c.size << "/" << c.block;
    EXPECT_EQ(d->merkle_root, crypto::merkle_root(blocks));
  }
}

TEST(DescribeFile, AnEmptyFileIsDescribedOnlyWhenAsked) {
  test::TempDir dir;
  put(dir / "empty", "");
  auto d = describe_file(dir / "empty", 0, crypto::os_random(), EmptyFile::Describe);
  ASSERT_TRUE(d) << d.error().display();
  EXPECT_EQ(d->size, 0u);
  // An empty file has one block, the digest of no bytes, rather than an empty list. Its root is
  // therefore the leaf hash of that digest, not what merkle_root returns for no blocks.
  ASSERT_EQ(d->block_hashes.size(), 1u);
  EXPECT_EQ(d->block_hashes[0], sha256(as_bytes("")));
  EXPECT_EQ(d->merkle_root, crypto::merkle_root(d->block_hashes));
  EXPECT_EQ(d->sha256, sha256(as_bytes("")));
  EXPECT_EQ(describe_file(dir / "empty").error().message(), "empty file");
}

TEST(DescribeFile, FailuresInTheirOrder) {
  test::TempDir dir;
  put(dir / "empty", "");
  const fs::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(dir / "sub");
  put(dir / "ok", "x");
  // The failing source goes to each case in the table, so a row that expects another message also
  // shows that its check is reported ahead of the random draw. Only the "ok" row gets as far as
  // the draw.
  CountingRandom broken;
  broken.broken = true;
  struct Case {
    fs::path path;
    ErrorKind kind;
    std::string message;
  };
  // The path ending in byte 0xff is never created, so getting the name error instead of a stat
  // error shows that the name is checked first.
  const Case cases[] = {
      {"/", ErrorKind::InvalidArgument, "path has no file name"},
      {dir / "sub" / "..", ErrorKind::InvalidArgument, "path has no file name"},
      {dir / "bad\xff", ErrorKind::InvalidArgument, "path has no file name"},
      {dir / "missing", ErrorKind::Io, "stat: No such file or directory"},
      {dir / "sub", ErrorKind::InvalidArgument, "path is a directory"},
      {"/dev/null", ErrorKind::InvalidArgument, "path is not a regular file"},
      {fifo, ErrorKind::InvalidArgument, "path is not a regular file"},  // never opened: it would block
      {dir / "empty", ErrorKind::InvalidArgument, "empty file"},
      {dir / "ok", ErrorKind::Internal, "csprng: no entropy"},
  };
  for (const auto& c : cases) {
    auto d = describe_file(c.path, 0, broken);
    ASSERT_FALSE(d) << c.path;
    EXPECT_EQ(d.error().kind(), c.kind) << c.path;
    EXPECT_EQ(d.error().message(), c.message) << c.path;
  }
  auto big = describe_file(dir / "ok", kMaxBlockSize + 1);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "block size must be at most 4194304 bytes");
  // Dots and a trailing slash are resolved before the name is taken, so "sub/." is named "sub",
  // while "sub/.." in the table above has no name left.
  EXPECT_EQ(file_name_of(dir / "sub" / "."), "sub");
  EXPECT_EQ(file_name_of("a/../b/"), "b");
}

}  // namespace
}  // namespace pn::file_meta

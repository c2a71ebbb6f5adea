/*
 * Pins down the sender's side of the block format: where each sealed block starts, what bytes a
 * frame consists of, and when a file may no longer be sent. The layout is checked by opening a
 * frame with a nonce and associated data built by hand, so a change on the sealing side alone
 * fails here. A FileFrameSource is opened against a manifest taken earlier and must refuse a block
 * once the file departs from it.
 */
#include "transfer/block_seal.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "domain/files/file_meta.hpp"
#include "support/temp_dir.hpp"

namespace pn::transfer {
namespace {

// The hashes are only placeholders; the offset tests need their count, not their values.
FileMeta meta_of(std::uint64_t size, std::uint32_t block_size, std::size_t blocks) {
  FileMeta f;
  f.size = size;
  f.block_size = block_size;
  f.block_hashes.resize(blocks);
  return f;
}

// The list has one entry more than there are blocks, the last being the total. For 9 bytes in
// blocks of 4, the frames take 24, 24 and 21 bytes, which gives 0, 24, 48, 69. An index past the
// end has length 0, and a block size of 0 falls back to 4,194,304.
TEST(SealedOffsets, CountPlaintextPlusTwentyPerBlock) {
  EXPECT_EQ(sealed_block_offsets(meta_of(0, 4, 1)), (std::vector<std::uint64_t>{0, 20}));
  EXPECT_EQ(sealed_block_offsets(meta_of(8, 4, 2)), (std::vector<std::uint64_t>{0, 24, 48}));
  EXPECT_EQ(sealed_block_offsets(meta_of(9, 4, 3)), (std::vector<std::uint64_t>{0, 24, 48, 69}));
  EXPECT_EQ(block_length(9, 4, 3), 0u);
  EXPECT_EQ(block_length(5'000'000, 0, 1), 5'000'000u - 4'194'304u);
}

TEST(SealBlockFrame, HeaderThenSealedBlockUnderTheBlocksNonceAndAad) {
  crypto::SecretKey32 key;
  key.span()[0] = 7;
  Id16 sid{}, fid{};
  sid.fill(1);
  fid.fill(2);
  const std::string plain = "hello";
  std::vector<std::uint8_t> frame;
  ASSERT_TRUE(seal_block_frame(key, sid, fid, 3, true, crypto::as_bytes(plain), frame));
  ASSERT_EQ(frame.size(), 4 + plain.size() + 16);
  // The length is big-endian and leaves out its own four bytes: 5 of plaintext plus 16 of tag is
  // 21.
  EXPECT_EQ((std::vector<std::uint8_t>(frame.begin(), frame.begin() + 4)), (std::vector<std::uint8_t>{0, 0, 0, 21}));
  std::array<std::uint8_t, 12> nonce{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3};
  std::vector<std::uint8_t> aad(sid.begin(), sid.end());
  aad.insert(aad.end(), fid.begin(), fid.end());
  // After the two 16-byte ids come the block index in eight bytes, the last flag in one and the
  // plaintext length in four, all big-endian. That puts the flag at 16 + 16 + 8 = 40, the byte
  // cleared below.
  for (std::uint8_t b : {0, 0, 0, 0, 0, 0, 0, 3, 1, 0, 0, 0, 5}) aad.push_back(b);
  auto opened = crypto::aead::open(key, nonce, aad, crypto::ByteView(frame).subspan(4));
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(opened->begin(), opened->end()), plain);
  aad[40] = 0;  // the last flag is bound
  EXPECT_FALSE(crypto::aead::open(key, nonce, aad, crypto::ByteView(frame).subspan(4)));
}

TEST(FileFrameSource, RefusesASourceThatChangedAfterItOpened) {
  test::TempDir dir;
  const auto path = dir.path() / "f.bin";
  std::ofstream(path) << "abcdefghij";
  auto meta = file_meta::describe_file(path, 4);
  ASSERT_TRUE(meta);
  Id16 sid{};
  auto src = FileFrameSource::open(path, *meta, sid, crypto::SecretKey32{});
  ASSERT_TRUE(src);
  ASSERT_TRUE(src->frame(0));
  auto past = src->frame(3);
  ASSERT_FALSE(past);  // no such block in the manifest
  EXPECT_NE(past.error().message().find("block 3 content no longer matches its manifest hash"), std::string::npos);

  // Same length and modification time, other bytes: the block hash catches it.
  const auto stamp = std::filesystem::last_write_time(path);
  std::ofstream(path) << "abcdXfghij";
  // Putting the old time back gets the edit past the length and time comparison. The changed byte
  // is at offset 4, the first of block 1, so that is the block to ask for.
  std::filesystem::last_write_time(path, stamp);
  auto changed = src->frame(1);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(),
            "source file changed during transfer (block 1 content no longer matches its manifest hash)");

  // Eleven bytes instead of ten. Block 0 still reads the same, so its hash would match; the length
  // comparison is what refuses it.
  std::ofstream(path) << "abcdefghijk";
  auto grown = src->frame(0);
  ASSERT_FALSE(grown);
  EXPECT_TRUE(grown.error().message().starts_with("source file changed during transfer ((len, mtime) (10, "));
  EXPECT_TRUE(grown.error().message().ends_with(" at block 0)"));
}

}  // namespace
}  // namespace pn::transfer

/*
 * Feeds sealed frames made from an in-memory source into a resumable partial file and checks what
 * is counted, hashed and left on disk. ResumeState carries the setup, the commit counters and an
 * optional running hash. The ingest calls advance it block by block, and finalize_partial_file
 * then compares the whole file with the expected SHA-256. Blocks may also be opened and written in
 * any order through BlockOpener and BlockWriter, but their commits go in block order. Refusals
 * matter as much as successes here: a refused block must not move the counters.
 */
#include "transfer/block_ingest.hpp"

#include <sys/stat.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "support/sealed_frames.hpp"
#include "support/temp_dir.hpp"
#include "transfer/resume_state.hpp"

namespace pn {
namespace {

using transfer::IngestOutcome;
using transfer::block_resume::ResumeSetup;
using transfer::block_resume::ResumeState;

// The expected hash comes from the source's plaintext, so a later finalize succeeds only if the
// partial file holds exactly those bytes. A nonzero `committed` claims that this many leading
// blocks are already on disk at `path`, so the caller must have written them first.
ResumeState open_state(const test::SealedSource& src, const std::filesystem::path& path, std::uint64_t committed = 0) {
  ResumeSetup s;
  s.block_hashes = src.hashes();
  s.partial_path = path;
  s.session_context = src.session;
  s.file_id = src.file_id;
  s.transfer_key = src.key;
  s.expected_sha256 = crypto::sha256(src.data);
  s.already_committed = committed;
  s.block_size = src.block_size;
  auto r = ResumeState::create(std::move(s));
  EXPECT_TRUE(r) << r.error().display();
  return std::move(*r);
}

// Reads in binary so the bytes compare exactly. A file that cannot be opened yields an empty
// string, which would then differ from any non-empty source.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A file with no content still has one block, so the receiver has something to authenticate. Its
// frame is a 4-byte length, no ciphertext bytes and a 16-byte tag: 20 bytes, which the progress
// counts as sealed beside 0 bytes of plaintext.
TEST(BlockIngest, AnEmptyFileIsOneFrameOfSixteenBytes) {
  test::TempDir dir;
  auto src = test::sealed_source(0, 1024);
  auto state = open_state(src, dir / "empty.part");
  const auto frame = src.frame(0);
  ASSERT_EQ(frame.size(), 20u);
  ASSERT_TRUE(transfer::inband_engine::ingest_sealed_block(state, 0, frame, true));
  EXPECT_EQ(state.progress(), (transfer::BlockProgress{0, 20, 1, 1024}));
  EXPECT_TRUE(transfer::block_resume::finalize_partial_file(state));
}

TEST(BlockIngest, FeedingTheSameBufferTwiceCommitsNothingMore) {
  test::TempDir dir;
  auto src = test::sealed_source(3000, 1024);
  auto state = open_state(src, dir / "f.part");
  // 3000 bytes in blocks of 1024 make blocks of 1024, 1024 and 952 bytes, so this buffer holds
  // three whole frames back to back.
  const auto all = src.frames(0, 3);
  auto first = transfer::inband_engine::ingest_blocks(state, 0, all);
  EXPECT_EQ(first.kind, IngestOutcome::Kind::Done);
  EXPECT_EQ(first.progress.size(), 3u);
  // Starts at block 0 again although three blocks are committed. The repeat is accepted rather
  // than refused, but reports no progress, so a sender that repeats itself cannot count a block
  // twice.
  auto again = transfer::inband_engine::ingest_blocks(state, 0, all);
  EXPECT_EQ(again.kind, IngestOutcome::Kind::Done);
  EXPECT_TRUE(again.progress.empty());
  EXPECT_EQ(transfer::inband_engine::ingest_blocks(state, 0, {}).kind, IngestOutcome::Kind::Done);
  ASSERT_TRUE(transfer::block_resume::finalize_partial_file(state));
  EXPECT_EQ(slurp(dir / "f.part"), std::string(src.data.begin(), src.data.end()));
  struct stat st{};
  ASSERT_EQ(::stat((dir / "f.part").c_str(), &st), 0);
  // The mask keeps the permission bits alone: the received file must be readable and writable by
  // its owner and nobody else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(BlockIngest, AFailedBlockLeavesTheCountersAndTheRunningHashAsTheyWere) {
  test::TempDir dir;
  auto src = test::sealed_source(2048, 1024);
  auto state = open_state(src, dir / "f.part");
  // Arms the running hash before the first block, so that finalize below depends on what the
  // refused block did to it.
  ASSERT_TRUE(state.rebuild_running_hash());
  ASSERT_TRUE(transfer::inband_engine::ingest_sealed_block(state, 0, src.frame(0), false));
  // Block 1 sealed by a sender that thinks it is not the last.
  auto wrong = test::sealed_source(4096, 1024);
  // With session, file id and key copied over, the tag can no longer fail because of those. 4096
  // bytes make four blocks, so frame 1 was sealed as not the last, while the receiver opens it as
  // the last of two.
  wrong.session = src.session;
  wrong.file_id = src.file_id;
  wrong.key = src.key;
  auto r = transfer::inband_engine::ingest_sealed_block(state, 1, wrong.frame(1), true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), PnError(ErrorKind::VerificationFailed, "AEAD tag verification failed"));
  // Block 0 alone is counted: 1024 bytes of plaintext, 1044 sealed, one block. The right frame for
  // block 1 must then still be accepted, and finalize must still match.
  EXPECT_EQ(state.progress(), (transfer::BlockProgress{1024, 1044, 1, 1024}));
  EXPECT_EQ(state.frame_sizes().size(), 1u);
  ASSERT_TRUE(transfer::inband_engine::ingest_sealed_block(state, 1, src.frame(1), true));
  EXPECT_TRUE(transfer::block_resume::finalize_partial_file(state));
}

// Blocks written ahead of their commits, from other threads, land where
// they belong; a commit whose write failed, or went elsewhere than where the
// block belongs now, writes the block itself.
TEST(BlockIngest, BlocksWrittenAheadAreCommittedInOrderAndRewrittenWhereTheWriteMissed) {
  // Each case stands in for a writer thread: it may put the opened block on disk, then reports
  // through `written` how that went and through `told` the offset it used. The commit has only
  // these two reports to decide whether the block must be written again.
  struct Case {
    const char* name;
    std::function<void(const transfer::inband_engine::BlockWriter&, std::uint64_t offset,
                       std::span<const std::uint8_t> plain, Status& written, std::uint64_t& told)>
        write;
  };
  const Case cases[] = {
      {"written where it belongs",
       [](const auto& w, std::uint64_t at, auto plain, Status& written, std::uint64_t& told) {
         written = w.write(at, plain);
         told = at;
       }},
      {"the write failed",
       [](const auto&, std::uint64_t at, auto, Status& written, std::uint64_t& told) {
         // Nothing reaches the disk here, though the reported offset is right, so the failed
         // status alone has to make the commit write the block.
         written = fail(ErrorKind::Io, "write plaintext block: no space left on device");
         told = at;
       }},
      {"written one block further on",
       [](const auto& w, std::uint64_t at, auto plain, Status& written, std::uint64_t& told) {
         // The write succeeds but at the wrong place, so only the offset shows the miss. Block 3
         // lands at 4096, beyond the file's 3172 bytes, and those stray bytes must be gone once
         // the file is finalized.
         written = w.write(at + 1024, plain);
         told = at + 1024;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    auto src = test::sealed_source(3 * 1024 + 100, 1024);
    auto state = open_state(src, dir / "f.part");
    ASSERT_TRUE(state.rebuild_running_hash());
    auto writer = transfer::inband_engine::BlockWriter::open(state);
    ASSERT_TRUE(writer) << writer.error().display();
    const transfer::inband_engine::BlockOpener opener(state);
    std::vector<std::vector<std::uint8_t>> frames;
    // Sized up front because the loop below fills these by block index from the end.
    std::vector<Status> written(4);
    std::vector<std::uint64_t> told(4);
    // Opened and written last block first.
    for (std::uint64_t i = 0; i < 4; ++i) frames.push_back(src.frame(i));
    // The decrement sits in the condition because the index is unsigned: the body sees 3, 2, 1, 0
    // and the loop ends without testing for a negative value.
    for (std::uint64_t i = 4; i-- > 0;) {
      ASSERT_TRUE(opener.open(i, frames[i], i == 3));
      // The frame was opened in place, so the plaintext now lies between the 4-byte header and the
      // 16-byte tag. For the last block, a frame of 120 bytes gives 100 bytes starting at offset
      // 4.
      const auto plain = std::span<const std::uint8_t>(frames[i]).subspan(4, frames[i].size() - 20);
      c.write(**writer, i * 1024, plain, written[i], told[i]);
    }
    for (std::uint64_t i = 0; i < 4; ++i)
      ASSERT_TRUE(transfer::inband_engine::commit_written_block(state, i, told[i], frames[i], Status{}, written[i]));
    // 3172 bytes of plaintext, plus 20 for each of the four frames, make 3252 sealed.
    EXPECT_EQ(state.progress(), (transfer::BlockProgress{3 * 1024 + 100, 3 * 1024 + 100 + 80, 4, 1024}));
    ASSERT_TRUE(transfer::block_resume::finalize_partial_file(state));
    EXPECT_EQ(slurp(dir / "f.part"), std::string(src.data.begin(), src.data.end()));
  }
}

TEST(BlockIngest, APerBlockHashMismatchIsAVerificationFailure) {
  test::TempDir dir;
  auto src = test::sealed_source(1024, 1024);
  ResumeSetup s;
  // A digest the block does not hash to. Key and ids are the source's own, so the frame opens and
  // the refusal comes from the hash check that follows.
  s.block_hashes = {crypto::Digest32{}};
  s.partial_path = dir / "f.part";
  s.session_context = src.session;
  s.file_id = src.file_id;
  s.transfer_key = src.key;
  auto state = ResumeState::create(std::move(s));
  ASSERT_TRUE(state);
  auto r = transfer::inband_engine::ingest_sealed_block(*state, 0, src.frame(0), true);
  EXPECT_EQ(r.error(), PnError(ErrorKind::VerificationFailed, "per-block hash mismatch at block 0"));
  EXPECT_EQ(state->committed(), 0u);
}

// Large blocks hash their check and the whole-file hash side by side: a
// block refused by its check must leave no trace in the whole-file hash.
TEST(BlockIngest, ALargeBlockRefusedByItsHashLeavesTheFileHashClean) {
  test::TempDir dir;
  constexpr std::uint32_t kBlock = 256 * 1024;
  auto src = test::sealed_source(2 * kBlock + 100, kBlock);
  auto state = open_state(src, dir / "f.part");
  ASSERT_TRUE(state.rebuild_running_hash());
  ASSERT_TRUE(transfer::inband_engine::ingest_sealed_block(state, 0, src.frame(0), false));
  // Other bytes sealed under the same key and ids: the AEAD opens, the
  // block's hash does not match.
  auto other = test::sealed_source(2 * kBlock + 100, kBlock, 2);
  other.session = src.session;
  other.file_id = src.file_id;
  other.key = src.key;
  auto r = transfer::inband_engine::ingest_sealed_block(state, 1, other.frame(1), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), PnError(ErrorKind::VerificationFailed, "per-block hash mismatch at block 1"));
  // The refused block adds nothing: the counts still stand at block 0, with 262144 bytes of
  // plaintext and 262164 sealed.
  EXPECT_EQ(state.progress(), (transfer::BlockProgress{kBlock, kBlock + 20, 1, kBlock}));
  // The whole-file hash is rebuilt from the committed bytes when armed again.
  ASSERT_TRUE(state.rebuild_running_hash());
  ASSERT_TRUE(transfer::inband_engine::ingest_sealed_block(state, 1, src.frame(1), false));
  ASSERT_TRUE(transfer::inband_engine::ingest_sealed_block(state, 2, src.frame(2), true));
  ASSERT_TRUE(transfer::block_resume::finalize_partial_file(state));
  EXPECT_EQ(slurp(dir / "f.part"), std::string(src.data.begin(), src.data.end()));
}

// Runs once without the running hash and once with it armed, since finalize can get the file's
// hash either way and must give the same error.
TEST(BlockIngest, AWrongWholeFileHashFailsFinalizeOnBothPaths) {
  for (bool running : {false, true}) {
    test::TempDir dir;
    auto src = test::sealed_source(1500, 1024);
    ResumeSetup s;
    s.block_hashes = src.hashes();
    s.partial_path = dir / "f.part";
    s.session_context = src.session;
    s.file_id = src.file_id;
    s.transfer_key = src.key;
    s.block_size = 1024;  // expected sha256 left all zero
    auto state = ResumeState::create(std::move(s));
    ASSERT_TRUE(state);
    if (running) {
      ASSERT_TRUE(state->rebuild_running_hash());
    }
    // 1500 bytes make two blocks whose own hashes match, so ingest finishes and the mismatch can
    // show only in finalize.
    ASSERT_EQ(transfer::inband_engine::ingest_blocks(*state, 0, src.frames(0, 2)).kind, IngestOutcome::Kind::Done);
    auto r = transfer::block_resume::finalize_partial_file(*state);
    EXPECT_EQ(r.error(), PnError(ErrorKind::VerificationFailed, "sha256-mismatch")) << running;
  }
}

TEST(ResumeState, OpensOnAPartlyWrittenFileAndSeedsTheRunningHashFromIt) {
  test::TempDir dir;
  auto src = test::sealed_source(3000, 1024);
  const auto path = dir / "f.part";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes it,
  // so all 2048 bytes are on disk before the state opens the file.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(src.data.data()), 2048);
  auto state = open_state(src, path, 2);
  // Both counters are derived from the two blocks claimed as committed: 2048 bytes of plaintext,
  // and 2048 + 2 * 20 = 2088 sealed, though no frame has been fed yet.
  EXPECT_EQ(state.progress(), (transfer::BlockProgress{2048, 2088, 2, 1024}));
  EXPECT_EQ(state.already_committed_at_open(), 2u);
  ASSERT_TRUE(state.rebuild_running_hash());
  ASSERT_EQ(transfer::inband_engine::ingest_blocks(state, 2, src.frame(2)).kind, IngestOutcome::Kind::Done);
  EXPECT_TRUE(transfer::block_resume::finalize_partial_file(state));
  // A last block longer than a block is capped: the rest is stale.
  std::ofstream(dir / "long.part", std::ios::binary) << std::string(5000, 'x');
  auto capped = open_state(src, dir / "long.part", 2);
  EXPECT_EQ(capped.written(), 2048u);
  // Committed equal to the block count may finalise at once.
  auto whole = open_state(src, path, 3);
  // `path` holds all 3000 bytes since the finalize above, so a state opened with three of three
  // blocks committed needs no further frame.
  EXPECT_TRUE(whole.complete());
  EXPECT_TRUE(transfer::block_resume::finalize_partial_file(whole));
}

TEST(ResumeState, RefusesWhatCannotBeOpened) {
  test::TempDir dir;
  ResumeSetup none;
  none.partial_path = dir / "x";
  EXPECT_EQ(ResumeState::create(std::move(none)).error(),
            PnError(ErrorKind::InvalidArgument, "block_hashes must be non-empty"));
  ResumeSetup missing_dir;
  missing_dir.block_hashes = {crypto::Digest32{}};
  missing_dir.partial_path = dir / "no" / "x";
  auto r = ResumeState::create(std::move(missing_dir));
  ASSERT_FALSE(r);
  // Only the kind and the start of the message are compared, because the rest is the system's own
  // wording.
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  EXPECT_TRUE(r.error().message().starts_with("open partial file: ")) << r.error().message();
  // A link planted at the partial path is not followed.
  std::filesystem::create_symlink(dir / "elsewhere", dir / "planted");
  ResumeSetup planted;
  planted.block_hashes = {crypto::Digest32{}};
  planted.partial_path = dir / "planted";
  EXPECT_FALSE(ResumeState::create(std::move(planted)));
  // Following the link while creating the partial file would have made its target, so the target's
  // absence shows that nothing was written through it.
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
}

TEST(ResumeOffset, OnlyZeroAndFrameBoundaries) {
  const std::vector<std::uint64_t> none;
  EXPECT_TRUE(transfer::check_resume_offset(none, 0));
  EXPECT_EQ(transfer::check_resume_offset(none, 1).error(),
            PnError(ErrorKind::InvalidArgument, "resume offset 1 is not on a sealed-frame boundary"));
  // Running sums of the frame sizes give the boundaries: 0, 100, 150 and 170. The end of the last
  // frame counts as one, while 171 lies past everything sealed.
  const std::vector<std::uint64_t> sizes{100, 50, 20};
  for (std::uint64_t ok : {0, 100, 150, 170}) EXPECT_TRUE(transfer::check_resume_offset(sizes, ok)) << ok;
  for (std::uint64_t bad : {1, 99, 101, 169, 171}) EXPECT_FALSE(transfer::check_resume_offset(sizes, bad)) << bad;
}

}  // namespace
}  // namespace pn

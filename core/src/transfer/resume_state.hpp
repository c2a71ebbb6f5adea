#pragma once
// The receive state of one file (`ResumeState`): its partial file, the block
// hashes it is checked against, and how far it has been committed. Opened
// on a fresh or partly written file, fed by the block ingest
// (block_ingest.hpp), finalised against the whole-file SHA-256 here.
//
// Not thread-safe: one task at a time, the owner serialises (the in-band
// engine's file table, the data plane's registry lock).

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "domain/crypto/primitives.hpp"
#include "domain/crypto/secret.hpp"
#include "domain/pn_error.hpp"
#include "platform/fs/private_file.hpp"

namespace pn::transfer {

inline constexpr std::uint32_t kDefaultBlockSize = 4'194'304;
// A frame's 4-byte length header and the AEAD tag.
inline constexpr std::uint64_t kFrameOverhead = 20;

// One entry of ingest progress, copied right after a block was committed.
struct BlockProgress {
  std::uint64_t written = 0;    // plaintext bytes committed
  std::uint64_t wire = 0;       // sealed-stream bytes committed
  std::uint64_t committed = 0;  // blocks committed
  std::uint32_t block_size = 0; // effective block size
  friend bool operator==(const BlockProgress&, const BlockProgress&) = default;
};

// Ok when the offset is 0 or a frame boundary of the committed frames,
// else InvalidArgument "resume offset {} is not on a sealed-frame boundary".
Status check_resume_offset(std::span<const std::uint64_t> frame_sizes, std::uint64_t offset);


namespace block_resume {

struct ResumeSetup {
  std::vector<crypto::Digest32> block_hashes;  // one per block, never empty
  std::filesystem::path partial_path;
  std::array<std::uint8_t, 16> session_context{};
  std::array<std::uint8_t, 16> file_id{};
  crypto::SecretKey32 transfer_key;
  crypto::Digest32 expected_sha256{};
  std::uint64_t already_committed = 0;  // blocks the caller vouches for
  std::uint32_t block_size = 0;         // 0: kDefaultBlockSize
};

class ResumeState {
 public:
  // Opens (creating, never truncating) the partial file 0600 and positions it
  // after the committed blocks. Blocks before the last committed one count
  // as full; the last one as what the file holds beyond them (at most one
  // block). The content is not re-verified. No running hash.
  static Result<ResumeState> create(ResumeSetup setup);

  ResumeState(ResumeState&&) noexcept = default;
  ResumeState& operator=(ResumeState&&) noexcept = default;
  ~ResumeState();

  std::uint64_t written() const { return written_; }
  std::uint64_t wire() const { return wire_; }
  std::uint64_t committed() const { return committed_; }
  std::uint64_t block_count() const { return block_hashes_.size(); }
  std::uint64_t already_committed_at_open() const { return already_committed_at_open_; }
  std::uint32_t block_size() const { return block_size_; }
  std::uint32_t effective_block_size() const { return effective_block_size_; }
  bool complete() const { return committed_ == block_hashes_.size(); }
  const std::filesystem::path& partial_path() const { return partial_path_; }
  const std::array<std::uint8_t, 16>& file_id() const { return file_id_; }
  const std::array<std::uint8_t, 16>& session_context() const { return session_context_; }
  std::span<const std::uint64_t> plaintext_sizes() const { return plaintext_sizes_; }
  std::span<const std::uint64_t> frame_sizes() const { return frame_sizes_; }
  const crypto::Digest32& block_hash(std::uint64_t index) const { return block_hashes_[index]; }
  bool has_running_hash() const { return running_hash_ != nullptr; }
  BlockProgress progress() const { return {written_, wire_, committed_, effective_block_size_}; }

  // Makes sure a running whole-file hash exists, seeding it from the
  // committed plaintext already on disk (64 KiB reads). From then on blocks
  // are hashed as they are written and no longer flushed one by one.
  Status rebuild_running_hash();

  // Re-reads the committed prefix of a file opened on an earlier partial
  // file and checks each block against its hash. The first block that
  // differs and every block after it are dropped from the commitment; the
  // count dropped. VerificationFailed when block 0 itself differs (nothing
  // of the file can be trusted). Drops the running hash.
  Result<std::uint64_t> rehash_prefix();

 private:
  ResumeState() = default;
  friend Status finalize_partial_file(ResumeState& state);
  friend struct IngestAccess;

  std::unique_ptr<crypto::Sha256> running_hash_;
  std::vector<crypto::Digest32> block_hashes_;
  std::filesystem::path partial_path_;
  std::array<std::uint8_t, 16> session_context_{};
  std::array<std::uint8_t, 16> file_id_{};
  crypto::SecretKey32 transfer_key_;
  crypto::Digest32 expected_sha256_{};
  std::uint64_t already_committed_at_open_ = 0;
  std::uint32_t block_size_ = 0;
  std::vector<std::uint64_t> plaintext_sizes_;
  std::vector<std::uint64_t> frame_sizes_;
  fs_util::File file_;
  std::uint64_t written_ = 0;
  std::uint64_t wire_ = 0;
  std::uint64_t committed_ = 0;
  std::uint32_t effective_block_size_ = kDefaultBlockSize;
  // The partial file opened a second time for direct writes, which skip the
  // page cache's copy: tried once, for the large blocks of a file hashed as
  // it is written; not open where the file system refuses them.
  fs_util::File direct_;
  bool direct_tried_ = false;
  // The plaintext of the block being opened, reused from block to block and
  // dropped once the file is complete.
  std::unique_ptr<std::uint8_t[]> scratch_;
  std::size_t scratch_size_ = 0;
};

// Checks a complete file: cuts it to the committed length (stale bytes from
// an earlier attempt go), flushes it, and compares its SHA-256 (the running
// hash, else a re-read) with the expected one: VerificationFailed
// "sha256-mismatch". Neither renames nor closes the file.
Status finalize_partial_file(ResumeState& state);

}  // namespace block_resume
}  // namespace pn::transfer

#pragma once
// The sealed block frame every block travels in, whatever the path (the
// in-band channel, the LAN data plane's uploads, mailbox envelopes):
//
//   u32 big-endian N | ChaCha20-Poly1305 ciphertext and 16-byte tag (N bytes)
//
// sealed under the per-file key HKDF-Expand(transfer key, "pellun/file/v1" ||
// file id), nonce 0^4 || u64be index, and 45 bytes of associated data:
// session context (16) || file id (16) || u64be index || last flag || u32be
// plaintext length. The ingest opens one frame, checks it against its block
// hash and writes it into the partial file, strictly in block order.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "domain/crypto/secret.hpp"
#include "transfer/resume_state.hpp"

namespace pn::transfer {

inline constexpr std::string_view kFileKeyLabel = "pellun/file/v1";
inline constexpr std::size_t kBlockAadLen = 45;

// The outcome of feeding a buffer of concatenated frames.
struct IngestOutcome {
  enum class Kind : std::uint8_t { Done, TruncatedHeader, TruncatedBody, Rejected, Failed };
  Kind kind = Kind::Done;
  std::vector<BlockProgress> progress;  // one entry per block that advanced the state
  std::string message;                  // Rejected: the verification text; Failed: the error's display
};

namespace inband_engine {

crypto::SecretKey32 derive_file_key(std::span<const std::uint8_t, 32> transfer_key,
                                    std::span<const std::uint8_t, 16> file_id);
std::array<std::uint8_t, 12> block_nonce(std::uint64_t index);
std::array<std::uint8_t, kBlockAadLen> block_aad(std::span<const std::uint8_t, 16> session_context,
                                                 std::span<const std::uint8_t, 16> file_id, std::uint64_t index,
                                                 bool last, std::uint32_t plaintext_len);

// One frame (its 4-byte header included) as block `index`. A block already
// committed is ignored; one ahead of the next expected is Protocol, as is
// one past the last; length, tag and hash failures are VerificationFailed;
// disk failures Io. Any failure leaves the counters as they were.
Status ingest_sealed_block(block_resume::ResumeState& state, std::uint64_t index, std::span<const std::uint8_t> frame,
                           bool last);

// Opening a block apart from committing it, so that several blocks of one
// file are opened and checked at once on other threads while their commits
// keep block order. Holds a copy of the transfer key and a view of the
// state's block hashes: valid while that state lives.
class BlockOpener {
 public:
  explicit BlockOpener(const block_resume::ResumeState& state);
  // Opens the frame (its 4-byte header included) in place, its plaintext
  // then starting 4 bytes in, and checks it against block `index`'s hash:
  // the verification failures of the ingest, in its order. Safe to call from
  // several threads at once.
  Status open(std::uint64_t index, std::span<std::uint8_t> frame, bool last) const;

 private:
  std::array<std::uint8_t, 16> session_context_{};
  std::array<std::uint8_t, 16> file_id_{};
  crypto::SecretKey32 transfer_key_;
  std::span<const crypto::Digest32> block_hashes_;
};

// Commits block `index` whose frame an opener opened in place (`checked`
// is its verdict): a block committed before is ignored, one out of order or
// out of range refused, then the opener's failure, then the write, the
// running hash and the counters, as `ingest_sealed_block` does them.
Status commit_opened_block(block_resume::ResumeState& state, std::uint64_t index,
                           std::span<const std::uint8_t> frame, const Status& checked);

// Writes opened blocks of one file where they belong, several at once from
// other threads, so that the disk takes later blocks while earlier ones are
// still being hashed into the file's running digest. For a state with a
// running hash (a streamed upload); holds descriptors of its own on the
// partial file, so it may outlive the state's use but not its file.
class BlockWriter {
 public:
  // Io "open partial file for writing: {}".
  static Result<std::unique_ptr<BlockWriter>> open(const block_resume::ResumeState& state);
  // The plaintext at `offset`: a large block lying page-aligned goes to the
  // disk directly (where the file system takes it), the rest through the page
  // cache with its write-back started. Io "write plaintext block: {}". Safe
  // from several threads at once for ranges that do not overlap.
  Status write(std::uint64_t offset, std::span<const std::uint8_t> plain) const;

 private:
  BlockWriter(fs_util::File file, fs_util::File direct) : file_(std::move(file)), direct_(std::move(direct)) {
    direct_usable_.store(direct_.is_open());
  }
  fs_util::File file_;
  fs_util::File direct_;
  mutable std::atomic<bool> direct_usable_{false};
};

// Commits block `index` whose frame an opener opened in place (`checked` is
// its verdict) and a writer already wrote at `offset` (`written` is how that
// went): as `commit_opened_block`, but the write is not done again unless it
// failed or went elsewhere than where the block belongs now (a buffered upload
// of the same file moved the position meanwhile).
Status commit_written_block(block_resume::ResumeState& state, std::uint64_t index, std::uint64_t offset,
                            std::span<const std::uint8_t> frame, const Status& checked, const Status& written);

// Splits the buffer into frames and ingests them as blocks start_index,
// start_index + 1, ..., the last flag derived from the block count. Blocks
// committed before a stop stay committed and are listed.
IngestOutcome ingest_blocks(block_resume::ResumeState& state, std::uint64_t start_index,
                            std::span<const std::uint8_t> buffer);

}  // namespace inband_engine
}  // namespace pn::transfer

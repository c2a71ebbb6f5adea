/*
 * Reopens a partly received file, works out which blocks it holds, and later verifies the finished
 * whole. The committed count, the per-block sizes and the plaintext and wire totals describe one
 * prefix and must change together. Re-checking the prefix discards the running digest, so that
 * digest has to be rebuilt afterwards, not before. Finalizing uses the running digest if there is
 * one and otherwise reads the file again.
 */
#include "transfer/resume_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace pn::transfer {

namespace {

std::string errno_text() { return std::error_code(errno, std::system_category()).message(); }

constexpr std::size_t kReadChunk = 65'536;

// Reads exactly `n` bytes at `offset` into the hash; false on a read error
// or a file shorter than that (errno then set).
bool hash_range(int fd, std::uint64_t offset, std::uint64_t n, crypto::Sha256& hash) {
  std::vector<std::uint8_t> buf(kReadChunk);
  while (n > 0) {
    const std::size_t want = n < kReadChunk ? static_cast<std::size_t>(n) : kReadChunk;
    // pread leaves the descriptor's own position alone, which create() and rehash_prefix() set to
    // the end of the committed bytes.
    const ssize_t got = ::pread(fd, buf.data(), want, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) {
      // End of file sets no errno, and callers build their error text from it.
      errno = EIO;
      return false;
    }
    hash.update(std::span(buf.data(), static_cast<std::size_t>(got)));
    offset += static_cast<std::uint64_t>(got);
    n -= static_cast<std::uint64_t>(got);
  }
  return true;
}

}  // namespace

// Accepts 0 and each running sum of the frame sizes. Sizes 100, 100, 50 allow 0, 100, 200 and 250;
// 150 is refused once the sum reaches 200. An empty list allows only 0.
Status check_resume_offset(std::span<const std::uint64_t> frame_sizes, std::uint64_t offset) {
  std::uint64_t boundary = 0;
  if (offset == boundary) return {};
  for (auto s : frame_sizes) {
    boundary += s;
    if (offset == boundary) return {};
    if (boundary > offset) break;
  }
  return fail(ErrorKind::InvalidArgument, "resume offset {} is not on a sealed-frame boundary", offset);
}

namespace block_resume {

ResumeState::~ResumeState() = default;

Result<ResumeState> ResumeState::create(ResumeSetup setup) {
  if (setup.block_hashes.empty()) return fail(ErrorKind::InvalidArgument, "block_hashes must be non-empty");
  // Equality is allowed: every block is already there and only finalizing remains.
  if (setup.already_committed > setup.block_hashes.size())
    return fail(ErrorKind::InvalidArgument, "already_committed_blocks exceeds the number of blocks");

  // No O_TRUNC, because the bytes already in the file are what a resume builds on.
  const int fd = ::open(setup.partial_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(ErrorKind::Io, "open partial file: {}", errno_text());
  ResumeState s;
  s.file_ = fs_util::File(fd);
  // Decrypted user data: owner-only, also for a file an earlier run left.
  fs_acl::restrict_to_user_and_system(setup.partial_path);

  s.block_hashes_ = std::move(setup.block_hashes);
  s.partial_path_ = std::move(setup.partial_path);
  s.session_context_ = setup.session_context;
  s.file_id_ = setup.file_id;
  s.transfer_key_ = setup.transfer_key;
  s.expected_sha256_ = setup.expected_sha256;
  s.already_committed_at_open_ = setup.already_committed;
  s.block_size_ = setup.block_size;
  // Zero selects the default size for the arithmetic, while block_size_ keeps the value as given.
  s.effective_block_size_ = setup.block_size == 0 ? kDefaultBlockSize : setup.block_size;

  // Only the count is handed in, so the sizes come from the file length: all blocks but the last
  // are taken as full. With 3 committed blocks of 100 bytes, a length of 250 gives 100, 100, 50,
  // and a length of 700 gives 100, 100, 100 with written_ at 300.
  const std::uint64_t c = setup.already_committed;
  if (c > 0) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return fail(ErrorKind::Io, "stat partial file: {}", errno_text());
    const auto length = static_cast<std::uint64_t>(st.st_size);
    const std::uint64_t full = s.effective_block_size_;
    s.plaintext_sizes_.reserve(c);
    s.frame_sizes_.reserve(c);
    std::uint64_t sum = 0;
    for (std::uint64_t i = 0; i + 1 < c; ++i) {
      s.plaintext_sizes_.push_back(full);
      sum += full;
    }
    // A last block longer than a block would put the next one past where
    // the sender starts it; what lies beyond is stale and is cut at finalize.
    std::uint64_t last = length > sum ? length - sum : 0;
    if (last > full) last = full;
    s.plaintext_sizes_.push_back(last);
    for (auto p : s.plaintext_sizes_) {
      s.written_ += p;
      // written_ counts plaintext on disk and wire_ counts sealed frames, so they differ by
      // kFrameOverhead for each committed block.
      s.frame_sizes_.push_back(p + kFrameOverhead);
      s.wire_ += p + kFrameOverhead;
    }
    s.committed_ = c;
  }
  // The file is not opened for appending, so this position decides where the next sequential write
  // lands.
  if (::lseek(fd, static_cast<off_t>(s.written_), SEEK_SET) < 0)
    return fail(ErrorKind::Io, "seek partial file: {}", errno_text());
  return s;
}

// Does nothing if a digest is already running. The new one is stored only after the whole prefix
// was read, so a failure leaves none behind rather than a partial one.
Status ResumeState::rebuild_running_hash() {
  if (running_hash_) return {};
  auto hash = std::make_unique<crypto::Sha256>();
  if (written_ > 0 && !hash_range(file_.fd(), 0, written_, *hash))
    return fail(ErrorKind::Io, "read prefix for stream digest: {}", errno_text());
  running_hash_ = std::move(hash);
  return {};
}

// Returns how many blocks were dropped, 0 if all match. With 5 committed and a mismatch at index
// 3, blocks 0 to 2 stay and 2 is returned; block 4 goes unread, since only an unbroken prefix can
// be kept. A read failure is an error, not a rollback, and leaves the counts as they were.
Result<std::uint64_t> ResumeState::rehash_prefix() {
  // The old digest may cover bytes that are about to be dropped.
  running_hash_.reset();
  std::uint64_t offset = 0;
  for (std::uint64_t i = 0; i < committed_; ++i) {
    crypto::Sha256 hash;
    if (!hash_range(file_.fd(), offset, plaintext_sizes_[i], hash))
      return fail(ErrorKind::Io, "read block {} for re-hash: {}", i, errno_text());
    if (hash.finish() == block_hashes_[i]) {
      offset += plaintext_sizes_[i];
      continue;
    }
    // With no good block to fall back to, this is reported as an error and the committed state is
    // not reset.
    if (i == 0) return fail(ErrorKind::VerificationFailed, "prefix re-hash failed at block 0 (partial file corrupt)");
    const std::uint64_t dropped = committed_ - i;
    plaintext_sizes_.resize(i);
    frame_sizes_.resize(i);
    committed_ = i;
    written_ = 0;
    wire_ = 0;
    for (std::uint64_t k = 0; k < i; ++k) {
      written_ += plaintext_sizes_[k];
      wire_ += frame_sizes_[k];
    }
    // The rejected bytes stay in the file beyond this position until they are overwritten or cut
    // at finalize.
    if (::lseek(file_.fd(), static_cast<off_t>(written_), SEEK_SET) < 0)
      return fail(ErrorKind::Io, "seek after rollback: {}", errno_text());
    return dropped;
  }
  return std::uint64_t{0};
}

Status finalize_partial_file(ResumeState& s) {
  if (s.committed_ < s.block_hashes_.size())
    return fail(ErrorKind::InvalidArgument, "finalize before all blocks committed ({}/{})", s.committed_,
                s.block_hashes_.size());
  s.scratch_.reset();
  s.scratch_size_ = 0;
  // Cut to the committed length on both paths: bytes an earlier, longer
  // attempt left beyond the last block are not part of this file. A file of
  // exactly that length (the usual case) is left alone: the cut costs more
  // than the look.
  struct stat st {};
  // If fstat fails the length is unknown, so the cut is made anyway.
  if ((::fstat(s.file_.fd(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != s.written_) &&
      ::ftruncate(s.file_.fd(), static_cast<off_t>(s.written_)) != 0)
    return fail(ErrorKind::Io, "truncate at stream finalize: {}", errno_text());
  if (::fsync(s.file_.fd()) != 0) return fail(ErrorKind::Io, "fsync at stream finalize: {}", errno_text());
  crypto::Digest32 got{};
  if (s.running_hash_) {
    got = s.running_hash_->finish();
    // A finished digest cannot be continued; a later finalize would take the reading path.
    s.running_hash_.reset();
  } else {
    // A second descriptor starts at offset 0, whereas file_ stands wherever the last write or seek
    // left it.
    const int fd = ::open(s.partial_path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return fail(ErrorKind::Io, "open partial file for finalize: {}", errno_text());
    fs_util::File reader(fd);
    crypto::Sha256 hash;
    std::vector<std::uint8_t> buf(kReadChunk);
    for (;;) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(ErrorKind::Io, "read for full-file hash: {}", errno_text());
      }
      if (n == 0) break;
      hash.update(std::span(buf.data(), static_cast<std::size_t>(n)));
    }
    got = hash.finish();
  }
  // A mismatch is only reported; the partial file is not removed here.
  if (got != s.expected_sha256_) return fail(ErrorKind::VerificationFailed, "sha256-mismatch");
  return {};
}

}  // namespace block_resume
}  // namespace pn::transfer

#include "transfer/block_ingest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <optional>

#include "domain/crypto/kdf.hpp"

namespace pn::transfer {

namespace block_resume {
// The ingest's way into the state's counters, file and scratch buffer.
struct IngestAccess {
  // Set when `index` is not the block to commit next: nothing (a block
  // committed before, ignored) or the refusal.
  static std::optional<Status> out_of_turn(const ResumeState& s, std::uint64_t index);
  static Status commit(ResumeState& s, std::span<const std::uint8_t> plain, std::uint32_t n);
  // The counters, the running hash, and the flush of a state without one,
  // after the block's bytes are in the file.
  static Status account(ResumeState& s, std::span<const std::uint8_t> plain, std::uint32_t n);
  static int fd(const ResumeState& s) { return s.file_.fd(); }
  static std::uint64_t written(const ResumeState& s) { return s.written_; }
  static bool hashing(const ResumeState& s) { return s.running_hash_ != nullptr; }
  static Status ingest(ResumeState& s, std::uint64_t index, std::span<const std::uint8_t> frame, bool last);
  static const std::array<std::uint8_t, 16>& session_context(const ResumeState& s) { return s.session_context_; }
  static const crypto::SecretKey32& transfer_key(const ResumeState& s) { return s.transfer_key_; }
  static std::span<const crypto::Digest32> hashes(const ResumeState& s) { return s.block_hashes_; }
};
}  // namespace block_resume

namespace {

// Blocks at least this large start their write-back at once, or go to the
// disk directly where they lie aligned.
constexpr std::size_t kEarlyWriteBack = 256 * 1024;
// What direct writes need of the memory, the file offset and the length.
constexpr std::size_t kDirectAlign = 4096;

std::string errno_text() { return std::error_code(errno, std::system_category()).message(); }

std::uint32_t read_be32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | static_cast<std::uint32_t>(p[3]);
}

void put_be64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}

// Opens the N sealed bytes after a frame's header into `plain` (which may be
// the same bytes) and checks the plaintext against its block hash.
Status open_checked(std::span<const std::uint8_t, 16> session_context, std::span<const std::uint8_t, 16> file_id,
                    std::span<const std::uint8_t, 32> transfer_key, const crypto::Digest32& hash,
                    std::uint64_t index, std::span<const std::uint8_t> frame, std::span<std::uint8_t> plain,
                    bool last);

bool write_all_at(int fd, const std::uint8_t* data, std::size_t n, std::uint64_t offset) {
  while (n > 0) {
    const ssize_t w = ::pwrite(fd, data, n, static_cast<off_t>(offset));
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<std::size_t>(w);
    offset += static_cast<std::uint64_t>(w);
  }
  return true;
}

// Whether a block is large enough, and lies aligned in memory and in the
// file, to go to the disk directly.
bool direct_fits(std::span<const std::uint8_t> plain, std::uint64_t offset) {
  return plain.size() >= kEarlyWriteBack && offset % kDirectAlign == 0 &&
         reinterpret_cast<std::uintptr_t>(plain.data()) % kDirectAlign == 0;
}

// The aligned head of a block written through a descriptor opened with
// O_DIRECT; `head` is its length. False when the block does not fit or a
// write failed or fell short of the alignment: the caller then writes the
// whole block the ordinary way, over whatever went out.
bool write_aligned_head(int fd, std::span<const std::uint8_t> plain, std::uint64_t offset, std::size_t& head) {
  head = plain.size() & ~(kDirectAlign - 1);
  if (!direct_fits(plain, offset)) return false;
  std::size_t done = 0;
  while (done < head) {
    const ssize_t w = ::pwrite(fd, plain.data() + done, head - done, static_cast<off_t>(offset + done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0 || static_cast<std::size_t>(w) % kDirectAlign != 0) return false;
    done += static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

namespace inband_engine {

crypto::SecretKey32 derive_file_key(std::span<const std::uint8_t, 32> transfer_key,
                                    std::span<const std::uint8_t, 16> file_id) {
  std::array<std::uint8_t, kFileKeyLabel.size() + 16> info{};
  std::copy(kFileKeyLabel.begin(), kFileKeyLabel.end(), info.begin());
  std::copy(file_id.begin(), file_id.end(), info.begin() + kFileKeyLabel.size());
  return crypto::kdf::hkdf_expand32(transfer_key, crypto::ByteView(info));
}

std::array<std::uint8_t, 12> block_nonce(std::uint64_t index) {
  std::array<std::uint8_t, 12> n{};
  put_be64(n.data() + 4, index);
  return n;
}

std::array<std::uint8_t, kBlockAadLen> block_aad(std::span<const std::uint8_t, 16> session_context,
                                                 std::span<const std::uint8_t, 16> file_id, std::uint64_t index,
                                                 bool last, std::uint32_t plaintext_len) {
  std::array<std::uint8_t, kBlockAadLen> a{};
  std::copy(session_context.begin(), session_context.end(), a.begin());
  std::copy(file_id.begin(), file_id.end(), a.begin() + 16);
  put_be64(a.data() + 32, index);
  a[40] = last ? 1 : 0;
  a[41] = static_cast<std::uint8_t>(plaintext_len >> 24);
  a[42] = static_cast<std::uint8_t>(plaintext_len >> 16);
  a[43] = static_cast<std::uint8_t>(plaintext_len >> 8);
  a[44] = static_cast<std::uint8_t>(plaintext_len);
  return a;
}

Status ingest_sealed_block(block_resume::ResumeState& state, std::uint64_t index, std::span<const std::uint8_t> frame,
                           bool last) {
  return block_resume::IngestAccess::ingest(state, index, frame, last);
}

IngestOutcome ingest_blocks(block_resume::ResumeState& state, std::uint64_t start_index,
                            std::span<const std::uint8_t> buffer) {
  IngestOutcome out;
  std::size_t p = 0;
  std::uint64_t i = start_index;
  const std::uint64_t count = state.block_count();
  while (p < buffer.size()) {
    if (buffer.size() - p < 4) {
      out.kind = IngestOutcome::Kind::TruncatedHeader;
      return out;
    }
    const std::uint64_t n = read_be32(buffer.data() + p);
    if (buffer.size() - p - 4 < n) {
      out.kind = IngestOutcome::Kind::TruncatedBody;
      return out;
    }
    const std::uint64_t before = state.committed();
    auto r = ingest_sealed_block(state, i, buffer.subspan(p, static_cast<std::size_t>(n + 4)), i + 1 == count);
    if (!r) {
      if (r.error().kind() == ErrorKind::VerificationFailed) {
        out.kind = IngestOutcome::Kind::Rejected;
        out.message = r.error().message();
      } else {
        out.kind = IngestOutcome::Kind::Failed;
        out.message = r.error().display();
      }
      return out;
    }
    if (state.committed() != before) out.progress.push_back(state.progress());
    ++i;
    p += static_cast<std::size_t>(n + 4);
  }
  return out;
}

}  // namespace inband_engine

namespace {

Status open_checked(std::span<const std::uint8_t, 16> session_context, std::span<const std::uint8_t, 16> file_id,
                    std::span<const std::uint8_t, 32> transfer_key, const crypto::Digest32& hash,
                    std::uint64_t index, std::span<const std::uint8_t> frame, std::span<std::uint8_t> plain,
                    bool last) {
  if (frame.size() < 4) return fail(ErrorKind::VerificationFailed, "wire frame shorter than 4-byte length header");
  const std::uint32_t n = read_be32(frame.data());
  if (frame.size() - 4 != n)
    return fail(ErrorKind::VerificationFailed, "frame length mismatch: header says {}, body is {}", n,
                frame.size() - 4);
  if (n < crypto::aead::kTagLen) return fail(ErrorKind::VerificationFailed, "sealed block shorter than AEAD tag");
  const std::size_t plain_len = n - crypto::aead::kTagLen;
  const auto nonce = inband_engine::block_nonce(index);
  const auto aad = inband_engine::block_aad(session_context, file_id, index, last, static_cast<std::uint32_t>(plain_len));
  bool opened = false;
  {
    // Derived anew for every block; the copy is wiped when it leaves scope.
    const crypto::SecretKey32 key = inband_engine::derive_file_key(transfer_key, file_id);
    opened = crypto::aead::open_into(key, nonce, aad, frame.subspan(4), plain.first(plain_len));
  }
  if (!opened) return fail(ErrorKind::VerificationFailed, "AEAD tag verification failed");
  if (crypto::sha256(plain.first(plain_len)) != hash)
    return fail(ErrorKind::VerificationFailed, "per-block hash mismatch at block {}", index);
  return {};
}

}  // namespace

namespace inband_engine {

BlockOpener::BlockOpener(const block_resume::ResumeState& state)
    : session_context_(block_resume::IngestAccess::session_context(state)),
      file_id_(state.file_id()),
      transfer_key_(block_resume::IngestAccess::transfer_key(state)),
      block_hashes_(block_resume::IngestAccess::hashes(state)) {}

Status BlockOpener::open(std::uint64_t index, std::span<std::uint8_t> frame, bool last) const {
  if (index >= block_hashes_.size())
    return fail(ErrorKind::Protocol, "block index {} out of range (total {})", index, block_hashes_.size());
  const std::span<std::uint8_t> plain = frame.size() < 4 ? frame.first(0) : frame.subspan(4);
  return open_checked(session_context_, file_id_, transfer_key_.span(), block_hashes_[index], index, frame, plain,
                      last);
}

Status commit_opened_block(block_resume::ResumeState& state, std::uint64_t index,
                           std::span<const std::uint8_t> frame, const Status& checked) {
  if (auto turn = block_resume::IngestAccess::out_of_turn(state, index)) return *turn;
  if (!checked) return checked;
  const std::uint32_t n = read_be32(frame.data());
  return block_resume::IngestAccess::commit(state, frame.subspan(4, n - crypto::aead::kTagLen), n);
}

Status commit_written_block(block_resume::ResumeState& state, std::uint64_t index, std::uint64_t offset,
                            std::span<const std::uint8_t> frame, const Status& checked, const Status& written) {
  using block_resume::IngestAccess;
  if (auto turn = IngestAccess::out_of_turn(state, index)) return *turn;
  if (!checked) return checked;
  const std::uint32_t n = read_be32(frame.data());
  const auto plain = frame.subspan(4, n - crypto::aead::kTagLen);
  if (!written || offset != IngestAccess::written(state) || !IngestAccess::hashing(state))
    return IngestAccess::commit(state, plain, n);
  return IngestAccess::account(state, plain, n);
}

Result<std::unique_ptr<BlockWriter>> BlockWriter::open(const block_resume::ResumeState& state) {
  const int fd = ::fcntl(block_resume::IngestAccess::fd(state), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return fail(ErrorKind::Io, "open partial file for writing: {}", errno_text());
  fs_util::File file(fd);
  // Refused by file systems without direct writes (tmpfs): the page cache then.
  fs_util::File direct(::open(state.partial_path().c_str(), O_WRONLY | O_DIRECT | O_CLOEXEC | O_NOFOLLOW));
  return std::unique_ptr<BlockWriter>(new BlockWriter(std::move(file), std::move(direct)));
}

Status BlockWriter::write(std::uint64_t offset, std::span<const std::uint8_t> plain) const {
  std::size_t head = 0;
  if (direct_usable_.load(std::memory_order_relaxed) && direct_fits(plain, offset) &&
      !write_aligned_head(direct_.fd(), plain, offset, head)) {
    // What went out is overwritten below; the rest of the file goes the
    // ordinary way too.
    head = 0;
    direct_usable_.store(false, std::memory_order_relaxed);
  }
  if (!write_all_at(file_.fd(), plain.data() + head, plain.size() - head, offset + head))
    return fail(ErrorKind::Io, "write plaintext block: {}", errno_text());
  if (head == 0 && plain.size() >= kEarlyWriteBack)
    (void)::sync_file_range(file_.fd(), static_cast<off_t>(offset), static_cast<off_t>(plain.size()),
                            SYNC_FILE_RANGE_WRITE);
  return {};
}

}  // namespace inband_engine

namespace block_resume {

std::optional<Status> IngestAccess::out_of_turn(const ResumeState& s, std::uint64_t index) {
  if (index < s.committed_) return Status{};
  if (index > s.committed_)
    return fail(ErrorKind::Protocol, "out-of-order block: got {}, expected {}", index, s.committed_);
  if (index >= s.block_hashes_.size())
    return fail(ErrorKind::Protocol, "block index {} out of range (total {})", index, s.block_hashes_.size());
  return std::nullopt;
}

namespace {

// Writes the aligned head of a large block straight to the disk, without
// the page cache's copy of it; false when it cannot (nothing written then),
// and direct writes are given up for the file when the file system refuses
// them. The tail shorter than the alignment is left to the caller.
bool write_direct(fs_util::File& direct, bool& tried, const std::filesystem::path& path,
                  std::span<const std::uint8_t> plain, std::uint64_t offset, std::size_t& head) {
  if (!direct_fits(plain, offset)) {
    head = 0;
    return false;
  }
  if (!tried) {
    tried = true;
    const int fd = ::open(path.c_str(), O_WRONLY | O_DIRECT | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) direct = fs_util::File(fd);
  }
  if (!direct.is_open()) return false;
  if (write_aligned_head(direct.fd(), plain, offset, head)) return true;
  // What went out is overwritten by the buffered write that follows.
  direct = fs_util::File();
  return false;
}

}  // namespace

Status IngestAccess::commit(ResumeState& s, std::span<const std::uint8_t> plain, std::uint32_t n) {
  std::size_t head = 0;
  const bool direct =
      s.running_hash_ && write_direct(s.direct_, s.direct_tried_, s.partial_path_, plain, s.written_, head);
  if (!direct) head = 0;
  if (!write_all_at(s.file_.fd(), plain.data() + head, plain.size() - head, s.written_ + head))
    return fail(ErrorKind::Io, "write plaintext block: {}", errno_text());
  // The flush at finalize is what makes the file durable; starting the
  // block's write-back now lets the disk work while the rest arrives, so
  // that flush finds little left to do.
  if (s.running_hash_ && plain.size() >= kEarlyWriteBack && !direct)
    (void)::sync_file_range(s.file_.fd(), static_cast<off_t>(s.written_), static_cast<off_t>(plain.size()),
                            SYNC_FILE_RANGE_WRITE);
  return account(s, plain, n);
}

Status IngestAccess::account(ResumeState& s, std::span<const std::uint8_t> plain, std::uint32_t n) {
  if (s.running_hash_) {
    s.running_hash_->update(plain);
  } else if (::fdatasync(s.file_.fd()) != 0) {
    return fail(ErrorKind::Io, "fsync plaintext block: {}", errno_text());
  }
  s.written_ += plain.size();
  s.wire_ += static_cast<std::uint64_t>(n) + 4;
  ++s.committed_;
  s.plaintext_sizes_.push_back(plain.size());
  s.frame_sizes_.push_back(static_cast<std::uint64_t>(n) + 4);
  if (s.complete()) {
    s.scratch_.reset();
    s.scratch_size_ = 0;
    s.direct_ = fs_util::File();
  }
  return {};
}

Status IngestAccess::ingest(ResumeState& s, std::uint64_t index, std::span<const std::uint8_t> frame, bool last) {
  if (auto turn = out_of_turn(s, index)) return *turn;
  // The frame is the caller's: its plaintext goes into the state's scratch.
  const std::size_t plain_len =
      frame.size() >= 4 + crypto::aead::kTagLen ? frame.size() - 4 - crypto::aead::kTagLen : 0;
  if (s.scratch_size_ < plain_len) {
    s.scratch_.reset(new std::uint8_t[plain_len]);  // no zero fill: every byte is written by the open
    s.scratch_size_ = plain_len;
  }
  const std::span<std::uint8_t> plain(s.scratch_.get(), plain_len);
  if (auto ok = open_checked(s.session_context_, s.file_id_, s.transfer_key_.span(), s.block_hashes_[index], index,
                             frame, plain, last);
      !ok)
    return ok;
  return commit(s, plain, read_be32(frame.data()));
}

}  // namespace block_resume
}  // namespace pn::transfer

/*
 * Turns a source file's blocks into the sealed frames that the block ingest opens. `open` stamps
 * the file's size and mtime; `frame` then compares the stamp, reads one block, checks it against
 * the manifest hash and seals it in a reused buffer through `seal_frame_in_place`.
 * `FileChunkSource` serves those frames by index from a starting block, with the file work run off
 * the coroutine's thread. Key, nonce and associated data must match the ingest's byte for byte, or
 * its tag check fails.
 */
#include "transfer/block_seal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "domain/crypto/kdf.hpp"
#include "domain/crypto/primitives.hpp"
#include "platform/async_runtime/safe_runtime.hpp"
#include "transfer/block_ingest.hpp"

namespace pn::transfer {

namespace {
// Big-endian: the lowest byte goes in last, so 0x0102 ends as out[6] = 1, out[7] = 2.
void put_u64(std::uint8_t* out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}
void put_u32(std::uint8_t* out, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}
}  // namespace

crypto::SecretKey32 derive_file_key(std::span<const std::uint8_t, 32> transfer_key, const Id16& file_id) {
  // The receiver's derivation, so the two ends cannot drift apart.
  return inband_engine::derive_file_key(transfer_key, std::span<const std::uint8_t, 16>(file_id));
}

// The buffer arrives at its final size with the plaintext already 4 bytes in; the plaintext length
// is worked out from that size. A 120-byte frame holds 100 bytes of plaintext and a header N of
// 116, the tag counted but not the header.
Status seal_frame_in_place(std::span<const std::uint8_t, 32> file_key, const Id16& session_id, const Id16& file_id,
                           std::uint64_t index, bool last, std::span<std::uint8_t> frame) {
  if (frame.size() < 4 + crypto::aead::kTagLen) return fail(ErrorKind::Internal, "frame buffer shorter than its overhead");
  const std::uint64_t plain_len = frame.size() - 4 - crypto::aead::kTagLen;
  const std::uint64_t sealed_len = plain_len + crypto::aead::kTagLen;
  // The header field has 32 bits; this bound keeps both narrowing casts below lossless.
  if (sealed_len > std::numeric_limits<std::uint32_t>::max())
    return fail(ErrorKind::Internal, "sealed frame too large");
  // The index is the nonce, so one file key must not seal two different plaintexts under the same
  // index.
  std::array<std::uint8_t, 12> nonce{};
  put_u64(nonce.data() + 4, index);
  // Same layout as the ingest's `block_aad`: 16 + 16 + 8 + 1 + 4 = 45 bytes. Binding the index and
  // the last flag makes a moved block, or one wrongly marked as the end, fail to open.
  std::array<std::uint8_t, 45> aad{};
  std::memcpy(aad.data(), session_id.data(), 16);
  std::memcpy(aad.data() + 16, file_id.data(), 16);
  put_u64(aad.data() + 32, index);
  aad[40] = last ? 1 : 0;
  put_u32(aad.data() + 41, static_cast<std::uint32_t>(plain_len));

  put_u32(frame.data(), static_cast<std::uint32_t>(sealed_len));
  std::uint8_t* text = frame.data() + 4;
  crypto::aead::seal_in_place(file_key, nonce, aad, std::span(text, plain_len),
                              std::span<std::uint8_t, crypto::aead::kTagLen>(text + plain_len, crypto::aead::kTagLen));
  return Status{};
}

// `plaintext` must not lie inside `frame`: the resize may move that buffer, and memcpy needs
// separate ranges.
Status seal_block_frame(std::span<const std::uint8_t, 32> file_key, const Id16& session_id, const Id16& file_id,
                        std::uint64_t index, bool last, std::span<const std::uint8_t> plaintext,
                        std::vector<std::uint8_t>& frame) {
  const std::uint64_t sealed_len = static_cast<std::uint64_t>(plaintext.size()) + crypto::aead::kTagLen;
  if (sealed_len > std::numeric_limits<std::uint32_t>::max())
    return fail(ErrorKind::Internal, "sealed frame too large");
  frame.resize(4 + sealed_len);
  // An empty span may carry a null pointer, which memcpy must not be given.
  if (!plaintext.empty()) std::memcpy(frame.data() + 4, plaintext.data(), plaintext.size());
  return seal_frame_in_place(file_key, session_id, file_id, index, last, frame);
}

// With size 10 and block size 4, indexes 0 to 3 give 4, 4, 2 and 0.
std::uint64_t block_length(std::uint64_t size, std::uint32_t block_size, std::uint64_t index) {
  const std::uint64_t b = block_size == 0 ? 4'194'304 : block_size;
  // Keeps index * b from overflowing for a huge index; past this test the product is at most
  // `size`.
  if (index > size / b) return 0;
  const std::uint64_t start = index * b;
  return start >= size ? 0 : std::min<std::uint64_t>(b, size - start);
}

// One entry more than there are blocks: entry i is where frame i starts in the concatenated
// stream, and the last entry is the stream's total length.
std::vector<std::uint64_t> sealed_block_offsets(const FileMeta& file) {
  std::vector<std::uint64_t> out;
  out.reserve(file.block_hashes.size() + 1);
  out.push_back(0);
  for (std::uint64_t i = 0; i < file.block_hashes.size(); ++i)
    out.push_back(out.back() + block_length(file.size, file.block_size, i) + kFrameOverhead);
  return out;
}

Result<FileFrameSource> FileFrameSource::open(std::filesystem::path path, FileMeta file, Id16 session_id,
                                              crypto::SecretKey32 file_key) {
  platform::posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(ErrorKind::Io, "stat source: {}", std::strerror(errno));
  struct stat st {};
  // Taken from the open descriptor, so the stamp describes the very file that is read later.
  if (::fstat(fd.get(), &st) != 0) return fail(ErrorKind::Io, "stat source: {}", std::strerror(errno));
  const std::int64_t mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return FileFrameSource(std::move(path), std::move(file), session_id, std::move(file_key), std::move(fd),
                         static_cast<std::uint64_t>(st.st_size), mtime);
}

FileFrameSource::FileFrameSource(std::filesystem::path path, FileMeta file, Id16 session_id,
                                 crypto::SecretKey32 file_key, platform::posix::UniqueFd fd, std::uint64_t stamp_len,
                                 std::int64_t stamp_mtime_ns)
    : path_(std::move(path)),
      file_(std::move(file)),
      session_id_(session_id),
      file_key_(std::move(file_key)),
      fd_(std::move(fd)),
      stamp_len_(stamp_len),
      stamp_mtime_ns_(stamp_mtime_ns) {}

// Declaring the destructor suppresses the implicit move, hence this one. The key is copied, so the
// moved-from object keeps its own until it is destroyed.
FileFrameSource::FileFrameSource(FileFrameSource&& o) noexcept
    : path_(std::move(o.path_)),
      file_(std::move(o.file_)),
      session_id_(o.session_id_),
      file_key_(o.file_key_),
      fd_(std::move(o.fd_)),
      stamp_len_(o.stamp_len_),
      stamp_mtime_ns_(o.stamp_mtime_ns_),
      frame_(std::move(o.frame_)) {}

FileFrameSource::~FileFrameSource() {
  crypto::secure_zero(frame_.data(), frame_.size());
}

// Looks the path up again instead of asking the descriptor, so a different file put in its place
// shows up too when its size or mtime differs.
Result<std::pair<std::uint64_t, std::int64_t>> FileFrameSource::stat_now() const {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return fail(ErrorKind::Io, "stat source: {}", std::strerror(errno));
  return std::pair<std::uint64_t, std::int64_t>(
      static_cast<std::uint64_t>(st.st_size),
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec);
}

// The returned view points into `frame_`: the next call overwrites or moves it, so the caller must
// be done with it by then.
Result<std::span<const std::uint8_t>> FileFrameSource::frame(std::uint64_t index) {
  auto now = stat_now();
  if (!now) return fail(now.error());
  if (now->first != stamp_len_ || now->second != stamp_mtime_ns_)
    return fail(ErrorKind::Io, "source file changed during transfer ((len, mtime) ({}, {}) -> ({}, {}) at block {})",
                stamp_len_, stamp_mtime_ns_, now->first, now->second, index);
  // The same fallback as in `block_length`; the two must agree, or the read offset and the length
  // would describe different blocks.
  const std::uint64_t b = file_.block_size == 0 ? 4'194'304 : file_.block_size;
  const std::uint64_t len = block_length(file_.size, file_.block_size, index);
  // Read straight into the frame, between its header and its tag, and seal
  // it where it lies: the plaintext is never copied.
  frame_.resize(4 + len + crypto::aead::kTagLen);
  std::uint8_t* plain = frame_.data() + 4;
  // Each failure after the buffer is sized wipes the plaintext read so far, since the buffer
  // outlives the call.
  auto wipe = [&] { crypto::secure_zero(plain, len); };
  std::uint64_t got = 0;
  while (got < len) {
    const ssize_t n = ::pread(fd_.get(), plain + got, len - got, static_cast<off_t>(index * b + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      wipe();
      return fail(ErrorKind::Io, "read: {}", std::strerror(err));
    }
    // End of file before the block is full: the file holds less than the manifest's size promises.
    if (n == 0) {
      wipe();
      return fail(ErrorKind::Io, "short read at block {}", index);
    }
    got += static_cast<std::uint64_t>(n);
  }
  // Catches content changed without a change of size or mtime. The index test comes first to guard
  // the subscript, and also stops an index past the end, for which the loop may have read nothing.
  if (index >= file_.block_hashes.size() ||
      crypto::sha256(std::span<const std::uint8_t>(plain, len)) != file_.block_hashes[index]) {
    wipe();
    return fail(ErrorKind::Io, "source file changed during transfer (block {} content no longer matches its manifest hash)",
                index);
  }
  // The ingest derives the flag the same way, from its block count.
  const bool last = index + 1 == file_.block_hashes.size();
  if (auto sealed = seal_frame_in_place(file_key_, session_id_, file_.file_id, index, last, frame_); !sealed) {
    wipe();
    return fail(sealed.error());
  }
  return std::span<const std::uint8_t>(frame_);
}

boost::asio::awaitable<DataResult<std::optional<std::span<const std::uint8_t>>>> FileChunkSource::chunk(
    std::uint64_t index) {
  using Out = std::optional<std::span<const std::uint8_t>>;
  // `index` counts from `first_`: with `first_` 3, chunk 0 is block 3. An empty optional marks the
  // end, not an error.
  const std::uint64_t block = first_ + index;
  if (block >= source_.file().block_hashes.size()) co_return Out{};
  // Disk reads and sealing leave the runtime thread free meanwhile.
  auto framed = async_runtime::run_blocking([&] { return source_.frame(block); });
  if (!framed) co_return std::unexpected(DataEndpointError::transport(framed.error().display()));
  co_return Out(*framed);
}

}  // namespace pn::transfer

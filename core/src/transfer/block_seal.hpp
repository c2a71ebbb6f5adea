#pragma once
// The sender's side of the in-band block format: the per-file key, sealing
// and framing one block (4-byte big-endian length, then ChaCha20-Poly1305
// ciphertext and tag), the sealed offsets of a file, and a frame source that
// reads a file block by block, checking it against its manifest as it goes.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "domain/crypto/primitives.hpp"
#include "domain/crypto/secret.hpp"
#include "domain/pn_error.hpp"
#include "domain/record/stores.hpp"
#include "platform/posix/unique_fd.hpp"
#include "ports/transports/data_endpoint.hpp"
#include "transfer/resume_state.hpp"

namespace pn::transfer {

// HKDF-SHA256 expand (no extract) of the transfer key with the info
// "pellun/file/v1" followed by the file id.
crypto::SecretKey32 derive_file_key(std::span<const std::uint8_t, 32> transfer_key, const Id16& file_id);

// The frame of block `index` appended to `frame` (cleared first): header,
// ciphertext, tag, sealed in place. Internal "sealed frame too large" for a
// block whose sealed form needs 2^32 bytes or more.
Status seal_block_frame(std::span<const std::uint8_t, 32> file_key, const Id16& session_id, const Id16& file_id,
                        std::uint64_t index, bool last, std::span<const std::uint8_t> plaintext,
                        std::vector<std::uint8_t>& frame);

// The same, sealed where it lies: `frame` holds 4 bytes for the header, the
// plaintext, then 16 bytes for the tag.
Status seal_frame_in_place(std::span<const std::uint8_t, 32> file_key, const Id16& session_id, const Id16& file_id,
                           std::uint64_t index, bool last, std::span<std::uint8_t> frame);

// Block i's plaintext length in a file of `size` bytes.
std::uint64_t block_length(std::uint64_t size, std::uint32_t block_size, std::uint64_t index);
// Where each block's frame starts in the file's sealed stream, then the
// sealed size of the whole file (block count + 1 entries).
std::vector<std::uint64_t> sealed_block_offsets(const FileMeta& file);

// Frames of one file read from its path, one block at a time: memory stays
// at one block whatever the file's size. The (length, mtime) stamp is taken
// when the source opens; each block is checked against it and against its
// manifest hash before it is sealed.
class FileFrameSource {
 public:
  static Result<FileFrameSource> open(std::filesystem::path path, FileMeta file, Id16 session_id,
                                      crypto::SecretKey32 file_key);
  FileFrameSource(FileFrameSource&&) noexcept;
  FileFrameSource& operator=(FileFrameSource&&) = delete;
  ~FileFrameSource();

  // The frame of block `index`, valid until the next call. Io "stat source:
  // {}", "source file changed during transfer ({})", "read: {}", "short read
  // at block {}".
  Result<std::span<const std::uint8_t>> frame(std::uint64_t index);
  const FileMeta& file() const { return file_; }
  // The (length, mtime in ns) taken when the source opened.
  std::pair<std::uint64_t, std::int64_t> stamp() const { return {stamp_len_, stamp_mtime_ns_}; }

 private:
  FileFrameSource(std::filesystem::path path, FileMeta file, Id16 session_id, crypto::SecretKey32 file_key,
                  platform::posix::UniqueFd fd, std::uint64_t stamp_len, std::int64_t stamp_mtime_ns);
  Result<std::pair<std::uint64_t, std::int64_t>> stat_now() const;

  std::filesystem::path path_;
  FileMeta file_;
  Id16 session_id_;
  crypto::SecretKey32 file_key_;
  platform::posix::UniqueFd fd_;
  std::uint64_t stamp_len_ = 0;
  std::int64_t stamp_mtime_ns_ = 0;
  std::vector<std::uint8_t> frame_;
};

// A streamed upload's body from block `first_block` on: chunk k is the frame
// of block first_block + k, read and sealed on the blocking side of the
// runtime; a source failure ends the stream as TransportFailed with its text.
class FileChunkSource final : public ChunkSource {
 public:
  FileChunkSource(FileFrameSource& source, std::uint64_t first_block) : source_(source), first_(first_block) {}
  boost::asio::awaitable<DataResult<std::optional<std::span<const std::uint8_t>>>> chunk(std::uint64_t index) override;

 private:
  FileFrameSource& source_;
  std::uint64_t first_;
};

}  // namespace pn::transfer

/*
 * Turns one file into a sealed upload body, pulled one chunk at a time. Each next() reads at the
 * running offset, seals the chunk under its index and returns a view that the following call
 * overwrites. An empty span is the normal end; a failed read goes through stop(), which ends the
 * stream for good.
 */
#include "session/share/upload_stream.hpp"

#include <fmt/format.h>

#include "domain/crypto/share_crypto.hpp"

namespace pn::share {

// Rounds up, and an empty file has no chunks: 1,048,577 bytes make 2, so blob_size() adds 32 and
// gives 1,048,609.
std::uint64_t chunk_count(std::uint64_t size) { return (size + kChunkLen - 1) / kChunkLen; }
std::uint64_t blob_size(std::uint64_t size) { return size + 16 * chunk_count(size); }

ShareUploadStream::ShareUploadStream(std::shared_ptr<StorageBackend> storage, std::string path, std::string name,
                                     crypto::SecretKey32 file_key, std::uint64_t size,
                                     std::shared_ptr<ReadErrorSlot> slot, UploadProgress progress)
    : storage_(std::move(storage)),
      path_(std::move(path)),
      name_(std::move(name)),
      key_(std::move(file_key)),
      size_(size),
      chunks_(chunk_count(size)),
      slot_(std::move(slot)),
      progress_(std::move(progress)) {}

std::expected<std::span<const std::uint8_t>, std::string> ShareUploadStream::stop(std::string text) {
  slot_->put(text);
  // Counts the remaining chunks as done, so a further pull gets the empty end span and reads
  // nothing more.
  next_chunk_ = chunks_;
  return std::unexpected(std::move(text));
}

std::expected<std::span<const std::uint8_t>, std::string> ShareUploadStream::next() {
  if (next_chunk_ == chunks_) return std::span<const std::uint8_t>();
  if (plain_.empty()) {
    plain_.assign(kChunkLen, 0);
    sealed_.reserve(kSealedChunkLen);
  }
  const std::uint64_t d = std::min(kChunkLen, size_ - offset_);
  const std::span<std::uint8_t> want(plain_.data(), static_cast<std::size_t>(d));
  auto got = storage_->read_at(path_, offset_, want);
  if (!got) return stop(fmt::format("read {}: {}", name_, got.error().message()));
  if (*got != d) return stop(fmt::format("{} changed while being shared (read {} of {} bytes)", name_, *got, d));
  sealed_.resize(static_cast<std::size_t>(d + 16));
  crypto::share::seal_into(key_, crypto::share::chunk_nonce(next_chunk_), want, sealed_);
  ++next_chunk_;
  offset_ += d;
  // fetch_add returns the sum from before this chunk, so the chunk's sealed length is added once
  // more.
  const std::uint64_t sent = progress_.sent->fetch_add(d + 16) + d + 16;
  if (++produced_ % kProgressEveryChunks == 0) progress_.listener->on_upload_progress(progress_.share_id, sent, progress_.total);
  return std::span<const std::uint8_t>(sealed_);
}

}  // namespace pn::share

#pragma once
// One blob of a share as the HTTP body writer pulls it: the file read at
// its sized length through one reused 1 MiB buffer, each chunk sealed under
// the blob's file key. A read that fails or comes up short ends the body
// and leaves its reason in the blob's read-error slot, because the server's
// answer to a cut-off upload says nothing about why.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "domain/crypto/secret.hpp"
#include "domain/named_mutex.hpp"
#include "ports/storage_backend.hpp"
#include "wires/server_api/client.hpp"

namespace pn::share {

inline constexpr std::uint64_t kChunkLen = 1'048'576;
inline constexpr std::uint64_t kSealedChunkLen = kChunkLen + 16;
inline constexpr std::uint64_t kProgressEveryChunks = 8;

class ShareListener {
 public:
  virtual ~ShareListener() = default;
  virtual void on_upload_progress(const std::string& share_id, std::uint64_t sent_bytes, std::uint64_t total_bytes) = 0;
};

std::uint64_t chunk_count(std::uint64_t size);
std::uint64_t blob_size(std::uint64_t size);

class ReadErrorSlot {
 public:
  void put(std::string text) { *slot_.lock() = std::move(text); }
  std::optional<std::string> take() { return std::exchange(*slot_.lock(), std::nullopt); }

 private:
  Mutex<std::optional<std::string>> slot_{"share read-error slot"};
};

struct UploadProgress {
  std::string share_id;
  std::shared_ptr<ShareListener> listener;
  std::shared_ptr<std::atomic<std::uint64_t>> sent;
  std::uint64_t total = 0;
};

class ShareUploadStream final : public server_api::BodyStream {
 public:
  ShareUploadStream(std::shared_ptr<StorageBackend> storage, std::string path, std::string name,
                    crypto::SecretKey32 file_key, std::uint64_t size, std::shared_ptr<ReadErrorSlot> slot,
                    UploadProgress progress);

  std::expected<std::span<const std::uint8_t>, std::string> next() override;

 private:
  std::expected<std::span<const std::uint8_t>, std::string> stop(std::string text);

  const std::shared_ptr<StorageBackend> storage_;
  const std::string path_;
  const std::string name_;
  const crypto::SecretKey32 key_;
  const std::uint64_t size_;
  const std::uint64_t chunks_;
  std::uint64_t next_chunk_ = 0;
  std::uint64_t offset_ = 0;
  std::vector<std::uint8_t> plain_;   // the one read buffer, allocated at the first pull
  std::vector<std::uint8_t> sealed_;  // the chunk handed to the writer until the next pull
  const std::shared_ptr<ReadErrorSlot> slot_;
  const UploadProgress progress_;
  std::uint64_t produced_ = 0;
};

}  // namespace pn::share

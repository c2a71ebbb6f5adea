#pragma once
// InbandEngine: one receive session's block ingest, as the data-channel
// requests reach it (prepare, upload, stream-begin, progress). A prepare
// opens a partial file per offered file and hands out an upload token; an
// upload feeds the frames of one file at a wire offset into the block
// ingest. Given an out-of-band handler instead, it delegates every request
// to it unchanged.
//
// Blocking: the file table lock is held across a whole prepare or upload,
// disk writes included, so call it from a blocking context (the runtime's
// blocking pool, a data-plane worker), never from a control thread.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "domain/crypto/primitives.hpp"
#include "domain/crypto/secret.hpp"
#include "domain/named_mutex.hpp"
#include "transfer/block_ingest.hpp"
#include "transfer/offered_files.hpp"
#include "transfer/resume_state.hpp"

namespace pn::transfer {

inline constexpr std::size_t kMaxSessionFiles = 4096;

// Ok, or the short code / message that goes back to the sender.
using Answer = std::expected<void, std::string>;
// File id text as offered -> upload token (32 lowercase hex characters).
using PrepareAnswer = std::expected<std::map<std::string, std::string>, std::string>;
using DelegateContext = std::array<std::uint8_t, 16>;

struct UploadRequest {
  FileId16 file_id{};
  std::uint64_t offset = 0;  // wire offset of the first frame
  std::string text;          // not read by the engine; an out-of-band handler gets it
  std::span<const std::uint8_t> frames;
};

struct StreamBeginRequest {
  FileId16 file_id{};
  std::uint64_t offset = 0;
  std::string text;
};

struct UploadResult {
  Answer answer;
  std::vector<BlockProgress> progress;  // blocks this upload committed, in order
};

// The receiver's data-path handler, when it serves a session's requests
// in place of the engine.
class OutOfBandHandler {
 public:
  virtual ~OutOfBandHandler() = default;
  virtual std::optional<BlockProgress> progress(const DelegateContext& ctx, const FileId16& file_id) = 0;
  // The file's upload token, or an error whose display answers the prepare.
  virtual Result<std::string> prepare_file(const DelegateContext& ctx, const std::array<std::uint8_t, 32>& session_pub_key,
                                           const NearbyFileDesc& file) = 0;
  virtual Answer upload(const DelegateContext& ctx, const FileId16& file_id, const std::string& text,
                        std::uint64_t offset, std::span<const std::uint8_t> frames) = 0;
  virtual Answer stream_begin(const DelegateContext& ctx, const StreamBeginRequest& request) = 0;
  // The data channel's two pass-through requests, opaque to the engine.
  virtual std::uint64_t pass_through_one(const DelegateContext& ctx, std::uint64_t arg) = 0;
  virtual std::uint64_t pass_through_pair(std::uint64_t first, std::uint64_t second) = 0;
  // Checks a complete file and gives where it lies, or the failure text.
  virtual std::expected<std::filesystem::path, std::string> finalize(const DelegateContext& ctx,
                                                                     const FileId16& file_id) = 0;
};

// Where a receive's in-band partial files go: this process's data-plane
// scratch directory under the per-user scratch root, so what a crashed run
// leaves is reclaimed with the rest of it.
std::filesystem::path inband_partial_dir(const std::filesystem::path& scratch_root,
                                         const std::array<std::uint8_t, 16>& session_id);

class InbandEngine {
 public:
  struct Options {
    // Where partial files go; created owner-only when missing. Empty: the
    // engine takes no prepare itself.
    std::optional<std::filesystem::path> partial_dir;
    std::array<std::uint8_t, 16> session_id{};
    crypto::SecretKey32 transfer_key;
    std::shared_ptr<OutOfBandHandler> out_of_band;
    DelegateContext delegate_context{};
    crypto::RandomSource* random = nullptr;  // the OS source when null
  };

  // Io "create partial dir: {}" when the directory cannot be made private.
  static Result<std::shared_ptr<InbandEngine>> create(Options options);

  PrepareAnswer prepare(const PrepareUploadBody& body);
  UploadResult upload(const UploadRequest& request);
  Answer stream_begin(const StreamBeginRequest& request);
  std::optional<BlockProgress> file_progress(const FileId16& file_id);
  // Forwarded to the out-of-band handler; 0 without one.
  std::uint64_t pass_through_pair(std::uint64_t first, std::uint64_t second);
  std::uint64_t pass_through_one(std::uint64_t arg);
  bool has_out_of_band() const { return out_of_band_ != nullptr; }

  // The caller's step once a file is complete: checks it (block_resume's
  // finalize_partial_file) and gives its partial path. InvalidArgument
  // "unknown file {}" for a file never prepared. With an out-of-band
  // handler, the handler finalizes it (its failure text as the message).
  Result<std::filesystem::path> finalize_file(const FileId16& file_id);

  const std::array<std::uint8_t, 16>& session_id() const { return session_id_; }
  // "{session}.{file}.part" in the partial directory, both lowercase hex.
  std::filesystem::path partial_path(const FileId16& file_id) const;

  explicit InbandEngine(Options options);

 private:
  const std::optional<std::filesystem::path> partial_dir_;
  const std::array<std::uint8_t, 16> session_id_;
  const crypto::SecretKey32 transfer_key_;
  // Keyed by the file id's lowercase hex, whatever case it was offered in.
  Mutex<std::map<std::string, block_resume::ResumeState>> files_{"inband file table lock"};
  Mutex<std::map<std::string, std::string>> tokens_{"inband token map lock"};
  const std::shared_ptr<OutOfBandHandler> out_of_band_;
  const DelegateContext delegate_context_;
  crypto::RandomSource* const random_;
};

}  // namespace pn::transfer

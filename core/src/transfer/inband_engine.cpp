/*
 * Receives the files of one session in one of two ways, fixed when the engine is built. With an
 * out-of-band handler, calls are checked or converted and passed on to it along with the delegate
 * context. Without one, prepare registers a ResumeState and a token for each file, upload feeds
 * sealed frames into that state, and finalize_file completes the partial file and returns its
 * path. States and tokens are keyed by the lowercase hex of the file id, and each map has its own
 * lock.
 */
#include "transfer/inband_engine.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/merkle.hpp"
#include "platform/fs/private_file.hpp"
#include "platform/posix/scratch.hpp"

namespace pn::transfer {

namespace {

// The canonical key of a file id text: lowercase, when it is 16 bytes of hex.
std::optional<std::string> canonical_id(const std::string& text) {
  auto id = encoding::from_hex_array<16>(text);
  if (!id) return std::nullopt;
  return encoding::to_hex(*id);
}

}  // namespace

std::filesystem::path inband_partial_dir(const std::filesystem::path& scratch_root,
                                         const std::array<std::uint8_t, 16>& session_id) {
  // The process id separates processes that share a scratch root, and the session id separates
  // sessions within one process.
  return scratch_root / fmt::format("{}{}", platform::posix::kScratchPrefix, ::getpid()) /
         fmt::format("inband-{}", encoding::to_hex(session_id));
}

InbandEngine::InbandEngine(Options o)
    : partial_dir_(std::move(o.partial_dir)),
      session_id_(o.session_id),
      transfer_key_(o.transfer_key),
      out_of_band_(std::move(o.out_of_band)),
      delegate_context_(o.delegate_context),
      random_(o.random != nullptr ? o.random : &crypto::os_random()) {}

Result<std::shared_ptr<InbandEngine>> InbandEngine::create(Options options) {
  if (options.partial_dir) {
    if (auto ec = fs_util::create_private_directories(*options.partial_dir))
      return fail(ErrorKind::Io, "create partial dir: {}", ec.message());
    // Runs before the engine exists, so no partial file is written by it until the directory is
    // restricted.
    fs_acl::restrict_to_user_and_system(*options.partial_dir);
  }
  return std::make_shared<InbandEngine>(std::move(options));
}

std::filesystem::path InbandEngine::partial_path(const FileId16& file_id) const {
  const auto dir = partial_dir_.value_or(std::filesystem::path());
  return dir / fmt::format("{}.{}.part", encoding::to_hex(session_id_), encoding::to_hex(file_id));
}

// Answers with a token per file, keyed by the id text as the sender spelled it, or with one error
// for the whole request. Files handled before a failing one stay registered, though their tokens
// are not returned.
PrepareAnswer InbandEngine::prepare(const PrepareUploadBody& body) {
  if (auto limits = check_prepare_limits(body.files); !limits) return std::unexpected(limits.error());

  if (out_of_band_) {
    auto pub = encoding::base64url_decode(body.session_pub_key);
    // The size must be checked before the copy below, which fills an array of exactly 32 bytes.
    if (!pub || pub->size() != 32) return std::unexpected("bad-session-pub-key");
    std::array<std::uint8_t, 32> pub_key{};
    std::copy(pub->begin(), pub->end(), pub_key.begin());
    std::map<std::string, std::string> answer;
    for (const auto& f : body.files) {
      NearbyFileDesc d;
      auto id = encoding::from_hex_array<16>(f.file_id);
      if (!id) return std::unexpected("bad-file-id");
      auto sha = encoding::from_hex_array<32>(f.sha256);
      if (!sha) return std::unexpected("bad-sha256");
      auto root = encoding::from_hex_array<32>(f.merkle_root);
      if (!root) return std::unexpected("bad-merkle");
      for (const auto& h : f.block_hashes) {
        auto b = encoding::from_hex_array<32>(h);
        if (!b) return std::unexpected("bad-block-hash");
        d.block_hashes.push_back(*b);
      }
      d.file_id = *id;
      d.file_name = f.file_name;
      d.size = f.size;
      d.sha256 = *sha;
      d.merkle_root = *root;
      d.block_size = f.block_size;
      d.is_text = f.kind == "text";
      auto token = out_of_band_->prepare_file(delegate_context_, pub_key, d);
      if (!token) return std::unexpected(token.error().display());
      answer[f.file_id] = std::move(*token);
    }
    return answer;
  }

  if (!partial_dir_) return std::unexpected("prepare-over-channel not supported (out-of-band handler)");

  // Both locks are held to the end, so a file's state and token appear together to other callers.
  // Keep this order, files before tokens, wherever both are taken.
  auto files = files_.lock();
  auto tokens = tokens_.lock();
  std::map<std::string, std::string> answer;
  for (const auto& f : body.files) {
    auto key = canonical_id(f.file_id);
    if (key) {
      // Repeating a prepare for a known file returns its first token and leaves its state and
      // progress alone; the new description is not compared with the old. This comes before the
      // session limit, so a repeat still succeeds when the session is full.
      if (auto it = tokens->find(*key); it != tokens->end()) {
        answer[f.file_id] = it->second;
        continue;
      }
    }
    if (files->size() >= kMaxSessionFiles) return std::unexpected("prepare: too many files in this session");
    auto id = encoding::from_hex_array<16>(f.file_id);
    if (!id) return std::unexpected("bad-file-id");
    std::vector<crypto::Digest32> hashes;
    hashes.reserve(f.block_hashes.size());
    for (const auto& h : f.block_hashes) {
      auto b = encoding::from_hex_array<32>(h);
      if (!b) return std::unexpected("bad-block-hash");
      hashes.push_back(*b);
    }
    auto root = encoding::from_hex_array<32>(f.merkle_root);
    if (!root) return std::unexpected("bad-merkle");
    // Ties the block hashes to the announced root before any state is built from them. It must
    // precede the move of hashes into the setup.
    if (crypto::merkle_root(hashes) != *root) return std::unexpected("merkle-mismatch");
    auto sha = encoding::from_hex_array<32>(f.sha256);
    if (!sha) return std::unexpected("bad-sha256");
    auto raw = crypto::random_array<16>(*random_);
    if (!raw) return std::unexpected("csprng");
    block_resume::ResumeSetup setup;
    setup.block_hashes = std::move(hashes);
    setup.partial_path = partial_path(*id);
    setup.session_context = session_id_;
    setup.file_id = *id;
    setup.transfer_key = transfer_key_;
    setup.expected_sha256 = *sha;
    setup.already_committed = 0;
    setup.block_size = f.block_size;
    auto state = block_resume::ResumeState::create(std::move(setup));
    if (!state) return std::unexpected("engine");
    // A fresh file of this session only: hash while writing, so no block is
    // flushed on its own and finalize reads nothing back.
    if (!state->rebuild_running_hash()) return std::unexpected("engine");
    const std::string token = encoding::to_hex(*raw);
    // key is set here: it comes from the same hex parse as id, which has succeeded by now.
    files->insert_or_assign(*key, std::move(*state));
    (*tokens)[*key] = token;
    answer[f.file_id] = token;
  }
  return answer;
}

UploadResult InbandEngine::upload(const UploadRequest& request) {
  if (out_of_band_)
    return {out_of_band_->upload(delegate_context_, request.file_id, request.text, request.offset, request.frames), {}};
  const std::string key = encoding::to_hex(request.file_id);
  // Held through the whole ingest, so blocks of one file cannot be written by two uploads at once;
  // uploads of other files and file_progress wait too.
  auto files = files_.lock();
  auto it = files->find(key);
  if (it == files->end()) return {std::unexpected(fmt::format("unknown file {}", key)), {}};
  auto& state = it->second;
  // Two offsets are accepted: 0, to start over, or the exact point the state has reached. An
  // earlier frame boundary passes the first test but fails the second, because the frames would
  // not continue from the committed blocks.
  if (!check_resume_offset(state.frame_sizes(), request.offset) ||
      (request.offset != 0 && request.offset != state.wire()))
    return {std::unexpected(fmt::format("non-boundary-offset {}", request.offset)), {}};
  // The first frame's block number: with three blocks committed, an upload at the current wire
  // offset starts at 3, and one at offset 0 starts at 0.
  const std::uint64_t start = request.offset == 0 ? 0 : state.committed();
  auto outcome = inband_engine::ingest_blocks(state, start, request.frames);
  // The answer starts out as success, and Done leaves it so. Progress is filled in for failures as
  // well, so the caller learns how far the file got.
  UploadResult result{{}, std::move(outcome.progress)};
  switch (outcome.kind) {
    case IngestOutcome::Kind::Done: break;
    case IngestOutcome::Kind::TruncatedHeader: result.answer = std::unexpected("truncated-frame-header"); break;
    case IngestOutcome::Kind::TruncatedBody: result.answer = std::unexpected("truncated-frame-body"); break;
    case IngestOutcome::Kind::Rejected:
    case IngestOutcome::Kind::Failed: result.answer = std::unexpected(std::move(outcome.message)); break;
  }
  return result;
}

Answer InbandEngine::stream_begin(const StreamBeginRequest& request) {
  if (out_of_band_) return out_of_band_->stream_begin(delegate_context_, request);
  // Streams exist only through the handler; the engine's own files take their data through upload.
  return std::unexpected("stream-unsupported");
}

std::optional<BlockProgress> InbandEngine::file_progress(const FileId16& file_id) {
  if (out_of_band_) return out_of_band_->progress(delegate_context_, file_id);
  auto files = files_.lock();
  auto it = files->find(encoding::to_hex(file_id));
  // An id that was never prepared gives nothing rather than zero progress.
  if (it == files->end()) return std::nullopt;
  return it->second.progress();
}

std::uint64_t InbandEngine::pass_through_pair(std::uint64_t first, std::uint64_t second) {
  // The arguments and result are the handler's business; 0 stands for having no handler.
  return out_of_band_ ? out_of_band_->pass_through_pair(first, second) : 0;
}

std::uint64_t InbandEngine::pass_through_one(std::uint64_t arg) {
  return out_of_band_ ? out_of_band_->pass_through_one(delegate_context_, arg) : 0;
}

Result<std::filesystem::path> InbandEngine::finalize_file(const FileId16& file_id) {
  if (out_of_band_) {
    auto located = out_of_band_->finalize(delegate_context_, file_id);
    // The handler's error is a plain text, so every failure from it is reported as
    // VerificationFailed.
    if (!located) return fail(ErrorKind::VerificationFailed, located.error());
    return *located;
  }
  const std::string key = encoding::to_hex(file_id);
  auto files = files_.lock();
  auto it = files->find(key);
  if (it == files->end()) return fail(ErrorKind::InvalidArgument, "unknown file {}", key);
  // Runs under the files lock, so no upload can add blocks meanwhile. The entry stays in the map
  // afterwards, and a later prepare of the same id still finds its token.
  if (auto r = block_resume::finalize_partial_file(it->second); !r) return std::unexpected(r.error());
  return it->second.partial_path();
}

}  // namespace pn::transfer

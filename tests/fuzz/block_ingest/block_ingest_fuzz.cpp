// Fuzzes block ingest into a resume state. The input's first byte sets the
// block count (1 to 4) and the length of block 0's plaintext, taken from the
// bytes that follow; the harness seals that block as a sender would, and
// the rest of the input follows it raw, as further frames. The file's block
// hashes are block 0's and fixed others, so the refusal paths (framing,
// order, tag, hash) and a valid frame are all reached. Beyond crashes: block
// 0 always commits, counters only move for a committed block, and a refusal
// leaves them as they were.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <array>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "domain/crypto/primitives.hpp"
#include "transfer/block_ingest.hpp"
#include "transfer/block_seal.hpp"
#include "transfer/resume_state.hpp"

namespace {
namespace tr = pn::transfer;

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "block_ingest_fuzz: %s\n", what);
  std::abort();
}

const std::array<std::uint8_t, 32> kTransferKey{7, 1, 7, 1, 7, 1, 7, 1, 7, 1, 7, 1, 7, 1, 7, 1,
                                                7, 1, 7, 1, 7, 1, 7, 1, 7, 1, 7, 1, 7, 1, 7, 1};
const std::array<std::uint8_t, 16> kSession{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const std::array<std::uint8_t, 16> kFile{16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};

// Memory-backed where the machine has it: every run writes and syncs a file.
std::filesystem::path scratch_dir() {
  std::error_code ec;
  if (std::filesystem::is_directory("/dev/shm", ec)) return "/dev/shm";
  return std::filesystem::temp_directory_path();
}

const std::filesystem::path& partial() {
  static const std::filesystem::path p =
      scratch_dir() / ("pn-fuzz-ingest-" + std::to_string(::getpid()) + ".part");
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t blocks = 1 + (data[0] & 3);
  const std::size_t first_len = std::min<std::size_t>(data[0] >> 2, size - 1);
  const std::span<const std::uint8_t> first(data + 1, first_len);
  const std::span<const std::uint8_t> raw(data + 1 + first_len, size - 1 - first_len);

  tr::block_resume::ResumeSetup setup;
  setup.block_hashes.push_back(pn::crypto::sha256(first));
  for (std::size_t i = 1; i < blocks; ++i) {
    const std::array<std::uint8_t, 1> b{static_cast<std::uint8_t>(i)};
    setup.block_hashes.push_back(pn::crypto::sha256(b));
  }
  std::error_code ec;
  std::filesystem::remove(partial(), ec);
  setup.partial_path = partial();
  setup.session_context = kSession;
  setup.file_id = kFile;
  setup.transfer_key = pn::crypto::SecretKey32(kTransferKey);
  setup.block_size = 64;
  auto state = tr::block_resume::ResumeState::create(std::move(setup));
  require(state.has_value(), "a resume state does not open");

  const auto key = tr::derive_file_key(kTransferKey, kFile);
  std::vector<std::uint8_t> buffer;
  require(tr::seal_block_frame(key.span(), kSession, kFile, 0, blocks == 1, first, buffer).has_value(),
          "a block does not seal");
  buffer.insert(buffer.end(), raw.begin(), raw.end());

  const auto out = tr::inband_engine::ingest_blocks(*state, 0, buffer);
  require(state->committed() >= 1, "a sealed block was refused");
  require(out.progress.size() == state->committed(), "progress for a block that did not commit");
  require(state->committed() <= state->block_count(), "more blocks committed than the file has");
  require(state->plaintext_sizes().size() == state->committed() && state->frame_sizes().size() == state->committed(),
          "sizes out of step with the committed count");
  require(state->plaintext_sizes()[0] == first_len, "block 0 committed with another length");
  if (out.kind == tr::IngestOutcome::Kind::Rejected) require(!out.message.empty(), "a refusal without its text");

  // The raw frames alone, from the start: nothing may commit but what opens.
  const auto before = state->progress();
  const auto again = tr::inband_engine::ingest_blocks(*state, state->committed(), raw);
  if (again.kind != tr::IngestOutcome::Kind::Done && again.progress.empty())
    require(state->progress() == before, "a refused frame moved the counters");
  std::filesystem::remove(partial(), ec);
  return 0;
}

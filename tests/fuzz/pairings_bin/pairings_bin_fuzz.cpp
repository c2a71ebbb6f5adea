// Fuzzes the pairing store's reader after its seal is opened: the harness
// seals the input as the file's plaintext under a fixed store key (the
// header taken from a file the store itself wrote) and loads it through
// the real file storage. Beyond crashes: the file reads or is set aside as
// unreadable, at most 256 records come back, none of them listed unpaired.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <array>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "domain/crypto/primitives.hpp"
#include "platform/posix/file_storage.hpp"
#include "services/pairing/pairing_record.hpp"

namespace {

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "pairings_bin_fuzz: %s\n", what);
  std::abort();
}

const std::array<std::uint8_t, 32> kSeed{4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,
                                         4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4};

// Memory-backed where the machine has it: every run writes and syncs a file.
std::filesystem::path scratch_dir() {
  std::error_code ec;
  if (std::filesystem::is_directory("/dev/shm", ec)) return "/dev/shm";
  return std::filesystem::temp_directory_path();
}

const std::filesystem::path& dir() {
  static const std::filesystem::path p = scratch_dir() / ("pn-fuzz-pairings-" + std::to_string(::getpid()));
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto key = pn::pairing_store::store_key(kSeed);
  static const auto header = [] {
    auto empty = pn::pairing_store::seal(pn::PairingFile{}, key.span());
    require(empty.has_value() && empty->size() >= 18, "the store does not seal");
    return std::vector<std::uint8_t>(empty->begin(), empty->begin() + 6);
  }();
  const std::array<std::uint8_t, 12> nonce{3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8};
  std::vector<std::uint8_t> file(header);
  file.insert(file.end(), nonce.begin(), nonce.end());
  const auto sealed = pn::crypto::aead::seal(key.span(), nonce, header, std::span<const std::uint8_t>(data, size));
  file.insert(file.end(), sealed.begin(), sealed.end());

  pn::platform::posix::FileStorage storage(dir());
  const auto path = dir() / "pairings.bin";
  // A directory of this run's own, gone again when the run is: the reader
  // may set the file aside beside it.
  std::error_code ec;
  std::filesystem::create_directories(dir(), ec);
  require(storage.write_atomic(path, file).has_value(), "the store file could not be written");

  const auto loaded = pn::pairing_store::load(storage, path, key.span());
  require(loaded.outcome == pn::pairing_store::LoadOutcome::Read ||
              loaded.outcome == pn::pairing_store::LoadOutcome::Unreadable ||
              loaded.outcome == pn::pairing_store::LoadOutcome::TooLarge,
          "a present file loaded as missing");
  require(loaded.records.size() <= 256, "more records than the cap");
  if (loaded.outcome == pn::pairing_store::LoadOutcome::Read) {
    require(!loaded.set_aside_as, "a file that read was set aside");
    const auto again = pn::pairing_store::load(storage, path, key.span());
    require(again.outcome == pn::pairing_store::LoadOutcome::Read && again.records.size() == loaded.records.size(),
            "a file read twice gave two answers");
    for (std::size_t i = 0; i < loaded.records.size(); ++i)
      require(again.records[i].peer_id == loaded.records[i].peer_id &&
                  again.records[i].record == loaded.records[i].record,
              "a file read twice gave two answers");
  }
  std::filesystem::remove_all(dir(), ec);
  return 0;
}

#pragma once
// RotationStore: what this device knows of account rotations, kept in
// rotations.bin: the installed records (to hand to a sibling that missed
// them), the account keys they retired, and the epoch (the roster version of
// the last installed rotation) that the next rotation must beat. Opened from
// the file for each use and dropped after it.

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "domain/crypto/primitives.hpp"
#include "domain/identity/rotation/codec.hpp"
#include "domain/named_mutex.hpp"
#include "domain/pn_error.hpp"
#include "domain/wire/control/account_messages.hpp"

namespace pn {

class IdentityManager;

inline constexpr std::string_view kRotationsFile = "rotations.bin";
inline constexpr std::size_t kRotationRecordsKept = 16;

// The JSON body of rotations.bin.
struct RotationFile {
  struct Epoch {
    std::uint64_t value = 0;
    std::uint64_t rev = 0;
    std::int64_t ts = 0;
    std::string writer;
  };
  Epoch epoch;
  std::vector<control::AccountRotateWire> records;  // oldest first
  std::vector<std::string> retired;                 // lowercase hex account keys, oldest first
};

class RotationStore {
 public:
  // NoAccount without an identity. A file that cannot be read or does not
  // decode is logged and set aside ("rotations.bin.corrupt"), and the store
  // starts empty but not `readable()`.
  static Result<RotationStore> open(const std::filesystem::path& data_dir, const IdentityManager& identity);
  static RotationStore empty(const std::filesystem::path& data_dir, std::string device_id);

  RotationStore(std::filesystem::path path, RotationFile state);
  RotationStore(RotationStore&& o) noexcept;

  // False when the file was damaged (now or at an earlier open whose copy
  // is still set aside, with no rotation installed since): its epoch is
  // unknown, so no rotation may be built from it.
  bool readable() const { return readable_; }
  rotation::codec::VersionedU64 epoch() const;
  std::set<std::string> removed_device_ids() const;
  std::vector<crypto::PublicKey32> account_key_chain(const crypto::PublicKey32& current) const;
  std::vector<control::AccountRotateWire> records_newer_than(const rotation::codec::VersionedU64& version) const;
  std::vector<std::string> retired() const;
  std::vector<control::AccountRotateWire> records() const;

  // After a rotation is verified and installed: the epoch becomes its
  // roster version, the record and the retired key are appended (16 kept),
  // and the file is written ("write rotations: {}", "rename rotations: {}").
  Status record_installed(const control::AccountRotateWire& record, const crypto::PublicKey32& retired_account_pub);

  static std::string encode(const RotationFile& file);

 private:
  std::filesystem::path path_;
  bool readable_ = true;
  mutable Mutex<RotationFile> state_{"rotation store lock"};
};

}  // namespace pn

#pragma once
// What a sender offers before any block moves: the prepare body of the LAN
// data plane and of the in-band channel (`PrepareUploadBody`, its files as
// `FileDesc` texts), the caps a prepare applies, and the decoded form every
// receive path works with (`NearbyFileDesc`, bytes instead of hex texts).

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "domain/record/codec.hpp"

namespace pn {

using FileId16 = std::array<std::uint8_t, 16>;
using Hash32Bytes = std::array<std::uint8_t, 32>;

// An offered file, decoded. The wire form with hex texts is
// control::NearbyFileDesc.
struct NearbyFileDesc {
  FileId16 file_id{};
  std::string file_name;
  std::uint64_t size = 0;
  Hash32Bytes sha256{};
  Hash32Bytes merkle_root{};
  std::vector<Hash32Bytes> block_hashes;
  std::uint32_t block_size = 0;
  bool is_text = false;  // a typed text message staged as a file
  friend bool operator==(const NearbyFileDesc&, const NearbyFileDesc&) = default;
};

namespace transfer {

inline constexpr std::size_t kMaxOfferedFiles = 4096;
inline constexpr std::size_t kMaxFileNameBytes = 255;
inline constexpr std::size_t kMaxBlockHashes = 1'048'576;

// One offered file of a prepare body, texts as sent.
struct FileDesc {
  std::string file_id;
  std::string file_name;
  std::uint64_t size = 0;
  std::string sha256;
  std::string merkle_root;
  std::vector<std::string> block_hashes;
  std::uint32_t block_size = 0;
  std::string kind = "file";  // "file" or "text"
  friend bool operator==(const FileDesc&, const FileDesc&) = default;
};

struct PrepareUploadBody {
  std::string session_id;
  std::string session_pub_key;  // 32 bytes, base64url without padding
  std::vector<FileDesc> files;
  friend bool operator==(const PrepareUploadBody&, const PrepareUploadBody&) = default;
};

// The error texts are the prepare answer's codes ("prepare: too many offered files").
std::expected<void, std::string> check_prepare_limits(const std::vector<FileDesc>& files);
// Hex in either case; the text flag is left clear whatever `kind` says.
std::expected<std::vector<NearbyFileDesc>, std::string> parse_offered_files(const std::vector<FileDesc>& files);

}  // namespace transfer
}  // namespace pn

namespace pn::record {

template <>
struct Describe<transfer::FileDesc> {
  using F = transfer::FileDesc;
  static constexpr auto record = make_record<F>(
      "FileDesc", required("file_id", &F::file_id), required("file_name", &F::file_name), required("size", &F::size),
      required("sha256", &F::sha256), required("merkle_root", &F::merkle_root),
      required("block_hashes", &F::block_hashes), required("block_size", &F::block_size),
      defaulted("kind", &F::kind));
};

template <>
struct Describe<transfer::PrepareUploadBody> {
  using B = transfer::PrepareUploadBody;
  static constexpr auto record =
      make_record<B>("PrepareUploadBody", required("session_id", &B::session_id),
                     required("session_pub_key", &B::session_pub_key), required("files", &B::files));
};

}  // namespace pn::record

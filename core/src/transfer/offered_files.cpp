/*
 * Checks the size caps of an offered file list and, as a separate step, decodes its hex texts into
 * fixed-size byte arrays.
 */
#include "transfer/offered_files.hpp"

#include "domain/crypto/encoding.hpp"

namespace pn::transfer {

// The caps are inclusive: 4096 files pass and 4097 fail. Name length counts bytes, not characters,
// and the hash cap applies to each file, not to their sum.
std::expected<void, std::string> check_prepare_limits(const std::vector<FileDesc>& files) {
  if (files.size() > kMaxOfferedFiles) return std::unexpected("prepare: too many offered files");
  for (const auto& f : files) {
    if (f.file_name.size() > kMaxFileNameBytes) return std::unexpected("prepare: file name too long");
    if (f.block_hashes.size() > kMaxBlockHashes) return std::unexpected("prepare: too many block hashes");
  }
  return {};
}

// All or nothing: the first bad text discards the files already decoded. No caps are applied here,
// and the number of block hashes is not compared with size and block_size.
std::expected<std::vector<NearbyFileDesc>, std::string> parse_offered_files(const std::vector<FileDesc>& files) {
  std::vector<NearbyFileDesc> out;
  out.reserve(files.size());
  for (const auto& f : files) {
    NearbyFileDesc d;
    auto id = encoding::from_hex_array<16>(f.file_id);
    if (!id) return std::unexpected("prepare: bad file_id");
    auto sha = encoding::from_hex_array<32>(f.sha256);
    if (!sha) return std::unexpected("prepare: bad sha256");
    auto root = encoding::from_hex_array<32>(f.merkle_root);
    if (!root) return std::unexpected("prepare: bad merkle_root");
    d.block_hashes.reserve(f.block_hashes.size());
    for (const auto& h : f.block_hashes) {
      auto b = encoding::from_hex_array<32>(h);
      if (!b) return std::unexpected("prepare: bad block hash");
      d.block_hashes.push_back(*b);
    }
    d.file_id = *id;
    d.file_name = f.file_name;
    d.size = f.size;
    d.sha256 = *sha;
    d.merkle_root = *root;
    d.block_size = f.block_size;
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace pn::transfer

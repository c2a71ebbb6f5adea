#pragma once
// The file records the send commands take from the page: `files`, one
// FileMeta per file as read_file_meta wrote it, and `paths`, one
// FilePathEntry per file naming its local path. Both read as objects (any
// member order, unknown members ignored, a repeated member refused) or as
// arrays of their values in field order.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/record/codec.hpp"

namespace pn::desktop {

struct FileMeta {
  std::optional<std::string> kind;  // "text" marks a staged text message
  std::string file_id;
  std::string name;
  std::uint64_t size = 0;
  std::string mime_type;
  std::string merkle_root;
  std::vector<std::string> block_hashes;
  std::uint32_t block_size = 0;
  std::string sha256;
  friend bool operator==(const FileMeta&, const FileMeta&) = default;
};

struct FilePathEntry {
  std::string file_id;
  std::string path;
  friend bool operator==(const FilePathEntry&, const FilePathEntry&) = default;
};

}  // namespace pn::desktop

template <>
struct pn::record::Describe<pn::desktop::FileMeta> {
  using M = pn::desktop::FileMeta;
  static constexpr auto record = make_record<M>(
      "FileMeta", optional("kind", &M::kind), required("fileId", &M::file_id), required("name", &M::name),
      required("size", &M::size), required("mimeType", &M::mime_type), required("merkleRoot", &M::merkle_root),
      required("blockHashes", &M::block_hashes), required("blockSize", &M::block_size),
      required("sha256", &M::sha256));
};

template <>
struct pn::record::Describe<pn::desktop::FilePathEntry> {
  using M = pn::desktop::FilePathEntry;
  static constexpr auto record =
      make_record<M>("FilePathEntry", required("fileId", &M::file_id), required("path", &M::path));
};

/*
 * Turns the page's file records and path entries into the outgoing files a send session takes.
 * outgoing_files wraps each record in an entry without a path, attach_file_paths fills the paths
 * in, and outgoing_of checks and decodes each entry. The first failure is returned in place of the
 * whole list, so a caller gets every file or none.
 */
#include "commands/file_paths.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "domain/crypto/encoding.hpp"

namespace pn::desktop::commands {

Result<pn::FileMeta> validate_file_meta(const FileMeta& meta) {
  pn::FileMeta out;
  // The array size counts bytes, so a file id is 32 hex digits and each hash below is 64. The
  // decoder's own error is replaced by a text naming the field.
  auto id = encoding::from_hex_array<16>(meta.file_id);
  if (!id) return fail(PnError::invalid_argument("file_id must be 16-byte hex"));
  auto root = encoding::from_hex_array<32>(meta.merkle_root);
  if (!root) return fail(PnError::invalid_argument("merkle_root must be 32-byte hex"));
  auto sha = encoding::from_hex_array<32>(meta.sha256);
  if (!sha) return fail(PnError::invalid_argument("sha256 must be 32-byte hex"));
  out.block_hashes.reserve(meta.block_hashes.size());
  for (const auto& h : meta.block_hashes) {
    auto b = encoding::from_hex_array<32>(h);
    if (!b) return fail(PnError::invalid_argument("block hash must be 32-byte hex"));
    out.block_hashes.push_back(*b);
  }
  out.kind = meta.kind;
  out.file_name = meta.name;
  out.size = meta.size;
  out.sha256 = *sha;
  out.merkle_root = *root;
  out.block_size = meta.block_size;
  out.file_id = *id;
  return out;
}

std::optional<DesktopError> attach_file_paths(std::vector<SendFileEntry>& entries,
                                              const std::vector<FilePathEntry>& paths) {
  for (const auto& p : paths) {
    // If two files share an id, only the first can get a path. With files A, A and paths A to x, A
    // to y, the first file ends with y and the second stays empty, which outgoing_of then reports
    // as having no path.
    auto it = std::ranges::find_if(entries, [&](const SendFileEntry& f) { return f.meta.file_id == p.file_id; });
    if (it == entries.end())
      return DesktopError::make(ErrorKind::InvalidArgument, fmt::format("unknown file_id: {}", p.file_id));
    it->local_path = p.path;
  }
  return std::nullopt;
}

std::expected<std::vector<sessions::OutgoingFile>, DesktopError> outgoing_of(const std::vector<SendFileEntry>& entries,
                                                                             std::string_view hint) {
  std::vector<sessions::OutgoingFile> out;
  out.reserve(entries.size());
  for (const auto& e : entries) {
    // An empty path sent by the page counts the same as no path. This is tested before decoding,
    // so a file with both problems reports the path.
    if (e.local_path.empty())
      return std::unexpected(DesktopError::make(
          ErrorKind::InvalidArgument, fmt::format("no local file path set for file {}{}", e.meta.file_id, hint)));
    auto meta = validate_file_meta(e.meta);
    if (!meta) return std::unexpected(DesktopError::make(ErrorKind::InvalidArgument, meta.error().message()));
    // Read before the push_back, because a braced list is evaluated left to right and its first
    // element already moves *meta away.
    const bool is_text = meta->is_text();
    out.push_back({std::move(*meta), is_text, e.local_path});
  }
  return out;
}

std::expected<std::vector<sessions::OutgoingFile>, DesktopError> outgoing_files(const std::vector<FileMeta>& files,
                                                                                const std::vector<FilePathEntry>& paths) {
  std::vector<SendFileEntry> entries;
  entries.reserve(files.size());
  // The empty path is the mark by which outgoing_of recognises a file that no path entry named.
  for (const auto& f : files) entries.push_back({f, {}});
  if (auto bad = attach_file_paths(entries, paths)) return std::unexpected(std::move(*bad));
  return outgoing_of(entries);
}

std::optional<DesktopError> validate_account_id(std::string_view account_id) {
  // Upper-case digits are refused, not folded to lower case.
  if (encoding::is_lower_hex(account_id, 64)) return std::nullopt;
  return DesktopError::make(ErrorKind::InvalidArgument, "account_id must be 64 lowercase hex chars");
}

}  // namespace pn::desktop::commands

#include "domain/routines/clipboard_routines.hpp"

#include "domain/files/file_meta.hpp"

namespace pn::clipboard {
namespace fs = std::filesystem;

Result<std::vector<ManifestEntry>> manifest_entries(std::span<const fs::path> paths, crypto::RandomSource& random) {
  std::vector<ManifestEntry> out;
  out.reserve(paths.size());
  for (const auto& path : paths) {
    ManifestEntry e;
    auto name = file_meta::file_name_of(path);
    if (!name) return fail(ErrorKind::InvalidArgument, "path has no file name");
    e.name = std::move(*name);
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (ec) return fail(ErrorKind::Io, "stat: {}", ec.message());
    // A directory has no contents to serve; refuse it rather than announce its inode size.
    if (fs::is_directory(status)) return fail(ErrorKind::InvalidArgument, "path is a directory");
    e.size = fs::file_size(path, ec);
    if (ec) return fail(ErrorKind::Io, "stat: {}", ec.message());
    if (e.size == 0) return fail(ErrorKind::InvalidArgument, "empty file");
    auto id = crypto::random_array<16>(random);
    if (!id) return fail(ErrorKind::Internal, "csprng: {}", id.error());
    e.id = *id;
    out.push_back(std::move(e));
  }
  return out;
}

Result<std::vector<FileMeta>> hashed_manifest(std::span<const fs::path> paths, crypto::RandomSource& random) {
  std::vector<FileMeta> out;
  out.reserve(paths.size());
  for (const auto& path : paths) {
    auto d = file_meta::describe_file(path, file_meta::kDefaultBlockSize, random);
    if (!d) return fail(std::move(d.error()));
    out.push_back(std::move(*d));
  }
  return out;
}

void rearm_backfill(Mutex<std::map<std::string, std::string>>& backfill, std::string_view peer_device_id) {
  auto map = backfill.lock();
  if (auto it = map->find(std::string(peer_device_id)); it != map->end()) map->erase(it);
}

}  // namespace pn::clipboard

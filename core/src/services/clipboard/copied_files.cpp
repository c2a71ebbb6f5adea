#include "services/clipboard/copied_files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "domain/files/file_meta.hpp"
#include "transfer/download_names.hpp"

namespace pn::clipboard::copied {

namespace fs = std::filesystem;

namespace {

std::unexpected<PnError> too_many(std::size_t n, std::size_t max) {
  return std::unexpected(PnError::from_clipboard(ClipboardError::too_many_files(n, max)));
}

std::unexpected<PnError> invalid(std::string m) { return std::unexpected(PnError::invalid_argument(std::move(m))); }

Status walk_copied_folder(const fs::path& folder, const std::string& prefix, int depth,
                          std::vector<CopiedEntry>& out) {
  if (depth > kMaxDepth) return invalid(fmt::format("copied folder nests deeper than {} levels", kMaxDepth));
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  struct Found {
    std::string name;
    fs::path path;
  };
  std::vector<Found> found;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    auto name = file_meta::file_name_of(it->path());
    // A name that is not valid UTF-8 is left out.
    if (!name || *name != it->path().filename().string()) continue;
    found.push_back({*name, it->path()});
  }
  if (ec) return fail(ErrorKind::Io, "read_dir {}: {}", copied_display_name(folder), ec.message());
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.name < b.name; });
  for (const auto& f : found) {
    if (out.size() > kMaxFiles) return too_many(out.size(), kMaxFiles);
    const auto st = fs::symlink_status(f.path, ec);
    if (ec) return fail(ErrorKind::Io, "read_dir {}: {}", copied_display_name(folder), ec.message());
    if (fs::is_symlink(st)) continue;  // links are not followed
    const std::string rel = prefix + "/" + f.name;
    if (rel.size() > kMaxRelBytes)
      return invalid(fmt::format("a path inside the copied folder is longer than {} bytes", kMaxRelBytes));
    if (fs::is_directory(st)) {
      if (auto walked = walk_copied_folder(f.path, rel, depth + 1, out); !walked) return walked;
      continue;
    }
    const auto size = fs::file_size(f.path, ec);
    if (ec) return fail(ErrorKind::Io, "read_dir {}: {}", copied_display_name(folder), ec.message());
    if (size == 0) continue;
    out.push_back({f.path, rel, size, modified_ns(f.path)});
  }
  return {};
}

}  // namespace

std::int64_t modified_ns(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

std::vector<std::int64_t> modified_times(const std::vector<CopiedEntry>& entries) {
  std::vector<std::int64_t> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(e.modified_ns);
  return out;
}

std::string copied_display_name(const fs::path& path) {
  auto name = file_meta::file_name_of(path);
  if (!name) return "<unnamed>";
  auto safe = transfer::safe_file_name(*name);
  return safe ? *safe : std::string("<unnamed>");
}

Result<std::vector<CopiedEntry>> collect(const std::vector<fs::path>& paths) {
  if (paths.size() > kMaxPaths) return too_many(paths.size(), kMaxPaths);
  std::vector<CopiedEntry> out;
  std::vector<std::string> folders;
  for (const auto& p : paths) {
    std::error_code ec;
    const auto st = fs::status(p, ec);
    if (ec) return fail(ErrorKind::Io, "stat {}: {}", copied_display_name(p), ec.message());
    const bool link = fs::is_symlink(fs::symlink_status(p, ec));
    if (!fs::is_directory(st) || link) {
      out.push_back({p, std::nullopt, fs::is_regular_file(st) ? fs::file_size(p, ec) : 0, modified_ns(p)});
      continue;
    }
    auto name = file_meta::file_name_of(p);
    if (!name) return invalid("a copied folder has no usable name");
    if (std::find(folders.begin(), folders.end(), *name) != folders.end())
      return invalid(fmt::format("two copied folders are both named {} — they would merge into one",
                                 nlohmann::json(*name).dump()));
    folders.push_back(*name);
    if (auto walked = walk_copied_folder(p, *name, 1, out); !walked) return std::unexpected(walked.error());
  }
  if (out.size() > kMaxFiles) return too_many(out.size(), kMaxFiles);
  if (out.empty()) return invalid("clipboard file clip has no transferable files");
  return out;
}

Result<Described> describe(const std::vector<CopiedEntry>& entries, crypto::RandomSource& random) {
  std::uint64_t total = 0;
  for (const auto& e : entries) total = e.size > UINT64_MAX - total ? UINT64_MAX : total + e.size;
  Described d;
  d.large = total > kSmallClipBytes;
  for (const auto& e : entries) {
    if (!d.large) {
      auto meta = file_meta::describe_file(e.path, 0, random);
      if (!meta) return std::unexpected(meta.error());
      d.files.push_back(std::move(*meta));
      continue;
    }
    auto name = file_meta::file_name_of(e.path);
    if (!name) return invalid("path has no file name");
    if (e.size == 0) return invalid("empty file");
    auto id = crypto::random_array<16>(random);
    if (!id) return fail(ErrorKind::Internal, "csprng: {}", id.error());
    FileMeta m;
    m.file_name = *name;
    m.size = e.size;
    m.file_id = *id;
    m.block_size = file_meta::kDefaultBlockSize;
    d.files.push_back(std::move(m));
  }
  if (std::any_of(entries.begin(), entries.end(), [](const CopiedEntry& e) { return e.rel_path.has_value(); })) {
    std::vector<std::string> rel;
    for (std::size_t i = 0; i < entries.size(); ++i) rel.push_back(entries[i].rel_path.value_or(d.files[i].file_name));
    d.rel_paths = std::move(rel);
  }
  return d;
}

std::vector<FileMeta> clip_file_descs(const std::vector<FileMeta>& full) {
  std::vector<FileMeta> out;
  for (const auto& f : full) {
    FileMeta m;
    m.file_name = f.file_name;
    m.size = f.size;
    m.sha256 = f.sha256;
    m.file_id = f.file_id;
    m.block_size = f.block_size;
    out.push_back(std::move(m));
  }
  return out;
}

std::expected<ClipRecord, ClipboardError> new_files(std::string origin_device, std::vector<FileMeta> descs,
                                                    std::optional<std::vector<std::string>> rel_paths,
                                                    std::int64_t ts_ms, crypto::RandomSource& random) {
  auto id = new_clip_id(random);
  if (!id) return std::unexpected(id.error());
  ClipRecord c;
  c.clip_id = std::move(*id);
  c.origin_device = std::move(origin_device);
  c.files = std::move(descs);
  c.rel_paths = std::move(rel_paths);
  c.ts_ms = ts_ms;
  c.kind = ClipKind::Files;
  return c;
}

Result<FileMeta> hash_copied(const fs::path& path, const Id16& file_id, std::uint64_t copied_size) {
  std::error_code ec;
  const auto st = fs::symlink_status(path, ec);
  if (ec) return fail(ErrorKind::Io, "clipboard: cannot stat {} before hashing: {}", path.string(), ec.message());
  if (fs::is_directory(st) || fs::is_symlink(st))
    return invalid(fmt::format("clipboard: {} is no longer a regular file — refusing to hash it", path.string()));
  auto meta = file_meta::describe_file(path, 0);
  if (!meta) return std::unexpected(meta.error());
  if (meta->size != copied_size)
    return invalid(fmt::format("clipboard: {} changed size between the copy ({}) and the hash ({}) — refusing to serve it",
                               path.string(), copied_size, meta->size));
  meta->file_id = file_id;
  return meta;
}

}  // namespace pn::clipboard::copied

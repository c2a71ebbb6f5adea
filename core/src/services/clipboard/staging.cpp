#include "services/clipboard/staging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "domain/clipboard_error.hpp"
#include "domain/crypto/encoding.hpp"
#include "domain/diag/renderings.hpp"
#include "domain/routines/small_routines.hpp"

namespace pn::clipboard::staging {

namespace {

std::vector<std::string_view> split(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto at = s.find('/', start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

std::string numbered(std::string_view candidate, std::size_t n) {
  const auto slash = candidate.rfind('/');
  const std::string_view dir = slash == std::string_view::npos ? std::string_view{} : candidate.substr(0, slash + 1);
  const std::string_view name = slash == std::string_view::npos ? candidate : candidate.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos && dot != 0)
    return fmt::format("{}{} ({}){}", dir, name.substr(0, dot), n, name.substr(dot));
  return fmt::format("{}{} ({})", dir, name, n);
}

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

PnError errno_error(std::string_view what) { return PnError::io(fmt::format("{}: {}", what, std::strerror(errno))); }

// Makes (or finds) the directory `name` below `parent`, owner-only, and opens
// it without following a link.
Result<int> step_into(int parent, const std::string& name) {
  if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno_error(name));
  const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_error(name));
  (void)::fchmod(fd, 0700);
  return fd;
}

std::vector<StorageEntry> dirs_of(StorageBackend& fs) {
  auto listed = fs.list_dir(root(fs));
  if (!listed) return {};
  std::vector<StorageEntry> out;
  for (auto& e : *listed)
    if (e.is_dir) out.push_back(std::move(e));
  return out;
}

}  // namespace

std::optional<std::string> safe_rel_path(std::string_view path) {
  if (path.empty() || path.size() > kMaxRelPathBytes) return std::nullopt;
  if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) return std::nullopt;
  const auto parts = split(path);
  if (parts.size() > kMaxRelPathParts) return std::nullopt;
  for (auto p : parts)
    if (p.empty() || p == "." || p == "..") return std::nullopt;
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string{} : std::string(path.substr(0, slash));
}

std::vector<std::string> flat_names(const std::vector<FileMeta>& files,
                                    const std::optional<std::vector<std::string>>& rel_paths) {
  const bool use_rel = rel_paths && rel_paths->size() == files.size();
  std::vector<std::string> out;
  std::set<std::string> chosen;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string hex = encoding::to_hex(files[i].file_id);
    std::string candidate;
    if (use_rel && safe_rel_path((*rel_paths)[i]))
      candidate = (*rel_paths)[i];
    else if (safe_rel_path(files[i].file_name) && files[i].file_name.find('/') == std::string::npos)
      candidate = files[i].file_name;
    else
      candidate = hex;
    if (chosen.contains(candidate)) {
      std::optional<std::string> found;
      for (std::size_t n = 2; n <= i + 1 && !found; ++n) {
        auto name = numbered(candidate, n);
        if (!chosen.contains(name) && safe_rel_path(name)) found = std::move(name);
      }
      candidate = found ? std::move(*found) : fmt::format("{}-{}", hex, i);
    }
    chosen.insert(candidate);
    out.push_back(std::move(candidate));
  }
  return out;
}

std::filesystem::path root(StorageBackend& fs) { return fs.join("clipboard"); }

std::optional<std::filesystem::path> clip_dir(StorageBackend& fs, std::string_view clip_id) {
  if (!encoding::is_lower_hex(clip_id, 32)) return std::nullopt;
  return root(fs) / std::string(clip_id);
}

Result<std::filesystem::path> make_dirs(StorageBackend& fs, std::string_view clip_id, std::string_view sub) {
  auto dir = clip_dir(fs, clip_id);
  if (!dir) return fail(ErrorKind::InvalidArgument, "malformed clip id");
  if (!sub.empty() && !safe_rel_path(sub)) return fail(ErrorKind::InvalidArgument, "unsafe staging directory");
  const auto base = fs.root();
  Fd top(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (top.fd < 0) return std::unexpected(errno_error(base.string()));
  auto staging = step_into(top.fd, "clipboard");
  if (!staging) return std::unexpected(staging.error());
  Fd staging_fd(*staging);
  auto clip = step_into(staging_fd.fd, std::string(clip_id));
  if (!clip) return std::unexpected(clip.error());
  Fd cur(*clip);
  std::filesystem::path out = *dir;
  if (!sub.empty()) {
    for (auto part : split(sub)) {
      auto next = step_into(cur.fd, std::string(part));
      if (!next) return std::unexpected(next.error());
      ::close(cur.fd);
      cur.fd = *next;
      out /= std::string(part);
    }
  }
  return out;
}

void gc_unlisted(StorageBackend& fs, const std::vector<std::string>& keep) {
  for (const auto& e : dirs_of(fs)) {
    const auto name = e.path.filename().string();
    if (std::find(keep.begin(), keep.end(), name) == keep.end()) (void)fs.remove_dir_all(e.path);
  }
}

void gc_stale(StorageBackend& fs, std::int64_t now_ms, const std::vector<std::string>& keep) {
  for (const auto& e : dirs_of(fs)) {
    const auto name = e.path.filename().string();
    if (std::find(keep.begin(), keep.end(), name) != keep.end()) continue;
    const auto newest = newest_change(fs, e, kClipboardSweepDepth);
    if (now_ms - newest > kStaleMs) (void)fs.remove_dir_all(e.path);
  }
}

Result<std::size_t> sweep(StorageBackend& fs, std::int64_t now_ms) {
  auto listed = fs.list_dir(root(fs));
  if (!listed) {
    // A staging folder that was never made holds nothing to sweep.
    if (!fs.metadata(root(fs))) return std::size_t{0};
    return fail(PnError::from_clipboard(
        ClipboardError::of(ClipboardError::Kind::Staging, "list the staging root: " + listed.error().message())));
  }
  std::size_t removed = 0;
  struct Kept {
    StorageEntry entry;
    std::uint64_t bytes = 0;
  };
  std::vector<Kept> rest;
  for (auto& e : *listed) {
    if (!e.is_dir) continue;
    if (now_ms - e.modified_ms > kMaxAgeMs) {
      if (fs.remove_dir_all(e.path)) ++removed;
      continue;
    }
    const auto bytes = directory_total(fs, e.path, kClipboardSweepDepth);
    rest.push_back({std::move(e), bytes});
  }
  std::stable_sort(rest.begin(), rest.end(),
                   [](const Kept& a, const Kept& b) { return a.entry.modified_ms < b.entry.modified_ms; });
  std::uint64_t total = 0;
  for (const auto& k : rest) total += k.bytes;
  for (const auto& k : rest) {
    if (total <= kBudgetBytes) break;
    if (fs.remove_dir_all(k.entry.path)) ++removed;
    total -= k.bytes;
  }
  return removed;
}

}  // namespace pn::clipboard::staging

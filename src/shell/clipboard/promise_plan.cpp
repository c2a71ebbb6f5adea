/*
 * Groups announced files by their top-level name, then creates those items under a destination
 * folder. Planning touches no disk: it drops refused paths and collisions, so the writer gets
 * names that were checked one component at a time. Writing works relative to one open descriptor
 * of the destination and walks down folder by folder. What gets created goes into a record
 * straight after it is made, and a failing item is undone from that record. Errors travel up as
 * text and end the paste at the first failing item.
 */
#include "shell/clipboard/promise_plan.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "domain/record/text.hpp"
#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "platform/fs/private_file.hpp"

namespace pn::desktop::clipboard::promise_plan {
namespace {

// Upper limit for one read, in bytes; a smaller file gets a buffer of just its own size. A file of
// 600000 bytes is asked for in pieces of at most 262144, 262144 and 75712.
constexpr std::size_t kMaxBuffer = 262144;

namespace fs = std::filesystem;
using fs_util::File;

std::string sys_error(int err) { return std::generic_category().message(err); }

// Keeps empty components, so "/a" gives "" and "a", and "a//b" gives "a", "" and "b";
// unsafe_component then refuses such paths. The result has at least one element, even for an empty
// path. The views point into the caller's text, which must outlive them.
std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(start));
      return out;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

bool unsafe_component(std::string_view c) {
  if (c.empty() || c == "." || c == "..") return true;
  // The explicit length 4 keeps the NUL in the set; without it the literal would end before that
  // character. A NUL inside a name would cut it short once it goes through c_str().
  return c.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos;
}

// For comparing only, never for naming a file. g_utf8_strdown needs valid UTF-8, so ill-formed
// bytes are replaced first, which can make two names that differ only in such bytes compare equal.
// Both GLib strings belong to this function and must be freed.
std::string lowercase(std::string_view text) {
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  gchar* lower = g_utf8_strdown(valid, -1);
  std::string out(lower);
  g_free(lower);
  g_free(valid);
  return out;
}

// Borrows both members from write_promise_plan. System calls go through the descriptor; the path
// serves error messages only.
struct Target {
  int dest_fd;
  const fs::path& dest;
};

// Creates the folder `rel` (components under the destination) and its missing
// parents, recording what it made, and opens it. Every component is opened
// without following links, so nothing planted in the tree can steer a later
// write out of the destination.
std::expected<File, std::string> create_dirs_recorded(const Target& t, const std::vector<std::string_view>& rel,
                                                      CreatedRecord& record) {
  // Works on a duplicate because the walk replaces and closes its descriptor at each step, while
  // the caller's must stay open for the next item.
  File cur(::fcntl(t.dest_fd, F_DUPFD_CLOEXEC, 0));
  if (!cur.is_open()) return std::unexpected(fmt::format("create {}: {}", t.dest.string(), sys_error(errno)));
  fs::path walked;
  for (std::string_view comp : rel) {
    const std::string name(comp);
    walked /= name;
    // A folder that already exists is accepted, as an earlier file of the same item usually made
    // it. Only a folder made by this very call is recorded, so clean-up does not list it twice.
    if (::mkdirat(cur.fd(), name.c_str(), 0777) == 0) {
      record.push_back({walked, true});
    } else if (errno != EEXIST) {
      return std::unexpected(fmt::format("create {}: {}", (t.dest / walked).string(), sys_error(errno)));
    }
    // EEXIST is also reported for a plain file or a link at that name; the open flags turn both
    // into an error here.
    File next(::openat(cur.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.is_open()) return std::unexpected(fmt::format("create {}: {}", (t.dest / walked).string(), sys_error(errno)));
    cur = std::move(next);
  }
  return cur;
}

// Creates the file `name` in `dir_fd` (never through a link, never over an
// existing entry) and fills it from the read function.
std::expected<void, std::string> write_promised_file(const Target& t, int dir_fd, const fs::path& rel,
                                                     const PromisedFile& file, const ReadFn& read,
                                                     CreatedRecord& record) {
  const fs::path full = t.dest / rel;
  const std::string name = rel.filename().string();
  File out(::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out.is_open()) return std::unexpected(fmt::format("create {}: {}", full.string(), sys_error(errno)));
  // Recorded before the first byte is written, so a half-filled file is removed too when a later
  // read or write fails.
  record.push_back({rel, false});
  // An empty file is complete once created, and the read function is not called for it.
  if (file.size > 0) {
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::min<std::uint64_t>(file.size, kMaxBuffer)));
    std::uint64_t offset = 0;
    while (offset < file.size) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(file.size - offset, buf.size()));
      auto got = read(file.announced_path, offset, std::span<std::uint8_t>(buf.data(), want));
      if (!got) return std::unexpected(std::move(got.error()));
      // Zero bytes before the announced size is an error; otherwise the loop would ask for the
      // same offset forever.
      if (*got == 0) {
        return std::unexpected(fmt::format("{} ended at {} of {} bytes", file.announced_path, offset, file.size));
      }
      // Caps the count at what was asked for, so a read function that reports too much cannot push
      // the write past the buffer or the offset past the size.
      const std::size_t n = std::min(*got, want);
      if (auto ec = out.write_all(std::span<const std::uint8_t>(buf.data(), n))) {
        return std::unexpected(fmt::format("write {}: {}", full.string(), ec.message()));
      }
      offset += n;
    }
  }
  // Closed explicitly because some file systems report a failed write only at close.
  if (auto ec = out.close()) return std::unexpected(fmt::format("write {}: {}", full.string(), ec.message()));
  return {};
}

std::expected<void, std::string> write_item(const Target& t, const PromisedItem& item, const ReadFn& read,
                                            CreatedRecord& record) {
  if (!item.folder) {
    if (item.files.size() != 1) {
      return std::unexpected(fmt::format("promised file {} is not a single entry", record::debug_quote(item.name)));
    }
    return write_promised_file(t, t.dest_fd, fs::path(item.name), item.files.front(), read, record);
  }
  if (auto top = create_dirs_recorded(t, {item.name}, record); !top) return std::unexpected(std::move(top.error()));
  for (const PromisedFile& file : item.files) {
    std::vector<std::string_view> parents{item.name};
    std::vector<std::string_view> inner = split(file.inner_path);
    // The last inner component is the file's own name and the rest are folders. For item "Docs"
    // with inner path "a/b.txt", the parents are Docs and a, and rel becomes Docs/a/b.txt.
    parents.insert(parents.end(), inner.begin(), inner.end() - 1);
    auto dir = create_dirs_recorded(t, parents, record);
    if (!dir) return std::unexpected(std::move(dir.error()));
    fs::path rel;
    for (std::string_view c : parents) rel /= std::string(c);
    rel /= std::string(inner.back());
    if (auto w = write_promised_file(t, dir->fd(), rel, file, read, record); !w) return w;
  }
  return {};
}

// A folder is recorded before its contents, so the backward walk empties it before trying to
// remove it.
void remove_recorded(int dest_fd, const CreatedRecord& record) {
  for (auto it = record.rbegin(); it != record.rend(); ++it) {
    // A folder goes only when empty; a failure leaves the entry in place.
    (void)::unlinkat(dest_fd, it->relative.c_str(), it->folder ? AT_REMOVEDIR : 0);
  }
}

}  // namespace

std::vector<std::string> lowercase_components(std::string_view path) {
  std::vector<std::string> out;
  for (std::string_view c : split(path)) out.push_back(lowercase(c));
  return out;
}

// The first announcement of a name decides its spelling and whether it is a folder. "Docs/a.txt"
// followed by "docs/b.txt" gives one item "Docs" with two files; a plain file "docs" after them is
// left out as a collision.
PromisePlan build_promise_plan(std::span<const AnnouncedFile> files) {
  PromisePlan plan;
  std::vector<std::string> lowered_names;  // beside the plan, same order
  for (const AnnouncedFile& f : files) {
    const std::vector<std::string_view> comps = split(f.path);
    if (std::any_of(comps.begin(), comps.end(), unsafe_component)) {
      pn::log::warn(log_targets::desktop_clipboard, "clipboard promise: refusing announced path {}",
                    record::debug_quote(f.path));
      continue;
    }
    std::string inner;
    for (std::size_t i = 1; i < comps.size(); ++i) {
      if (i > 1) inner += '/';
      inner += comps[i];
    }
    // The full announced path is kept unchanged, since the read function identifies the file by
    // it.
    PromisedFile pf{f.path, inner, f.size};
    const bool nested = comps.size() > 1;
    const std::string lname = lowercase(comps[0]);
    auto found = std::find(lowered_names.begin(), lowered_names.end(), lname);
    if (found == lowered_names.end()) {
      plan.push_back({std::string(comps[0]), {std::move(pf)}, nested});
      lowered_names.push_back(lname);
      continue;
    }
    PromisedItem& item = plan[static_cast<std::size_t>(found - lowered_names.begin())];
    bool collision = nested != item.folder;
    if (!collision) {
      const std::vector<std::string> mine = lowercase_components(pf.inner_path);
      for (const PromisedFile& existing : item.files) {
        const std::vector<std::string> theirs = lowercase_components(existing.inner_path);
        // Equal paths, or one a prefix of the other, cannot both be written.
        std::size_t i = 0;
        while (i < mine.size() && i < theirs.size() && mine[i] == theirs[i]) ++i;
        // With "a" against "a/b", i stops at 1, the length of the first, so they collide; "a/b"
        // against "a/c" also stops at 1 but both have 2 components, so both stay. Two top-level
        // files have empty inner paths, which split to one equal component and collide.
        if (i == mine.size() || i == theirs.size()) {
          collision = true;
          break;
        }
      }
    }
    if (collision) {
      pn::log::warn(log_targets::desktop_clipboard, "clipboard promise: {} collides with promised item {}",
                    record::debug_quote(f.path), record::debug_quote(item.name));
      continue;
    }
    item.files.push_back(std::move(pf));
  }
  return plan;
}

std::expected<void, std::string> write_promise_plan(const fs::path& dest, const PromisePlan& plan, const ReadFn& read) {
  // The destination itself may be a link to a folder; only entries below it are opened without
  // following links.
  File dest_fd(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dest_fd.is_open()) return std::unexpected(fmt::format("create {}: {}", dest.string(), sys_error(errno)));
  const Target t{dest_fd.fd(), dest};
  for (const PromisedItem& item : plan) {
    struct stat st {};
    // lstat: a dangling link at the name counts as taken.
    if (::fstatat(dest_fd.fd(), item.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      return std::unexpected(fmt::format("\"{}\" is already in that folder", item.name));
    }
    // A fresh record for each item limits the clean-up to the item that failed.
    CreatedRecord record;
    if (auto r = write_item(t, item, read, record); !r) {
      remove_recorded(dest_fd.fd(), record);
      return r;
    }
  }
  return {};
}

}  // namespace pn::desktop::clipboard::promise_plan

/*
 * Decides which paths the file commands may open and stages typed text as a file. A path is first
 * resolved to its canonical form and compared with the download directory, and the runnable check
 * then works on that canonical result. Staging makes a folder named by process id and time, and
 * remove_stale_staged later recognises folders of other processes by the same prefix. Failures
 * come back as DesktopError values carrying the system's error text.
 */
#include "commands/file_rules.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "text/utf8.hpp"

namespace pn::desktop::files {

namespace {

namespace fs = std::filesystem;

// Windows' own kinds, then what this desktop runs or installs when a file
// is opened: launchers, scripts and self-running images or archives.
constexpr std::array<std::string_view, 35> kRunnable{
    "exe", "scr", "lnk", "bat", "cmd", "com", "ps1", "msi", "vbs", "js", "jse", "wsf", "hta", "reg",
    "desktop", "sh", "bash", "zsh", "csh", "ksh", "fish", "run", "bin", "appimage", "jar", "py", "pyw", "pyz",
    "pl", "rb", "deb", "rpm", "flatpak", "flatpakref", "snap"};

constexpr std::string_view kRunnableText = "executable file — pellun will not launch it; use Show in folder instead";

// Changes ASCII letters only and ignores the locale, so the bytes of a UTF-8 name pass through
// unaltered.
char lower(char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; }

// Only the last extension counts. "Setup.EXE. " loses its trailing space and dot, gives "EXE", is
// lowered to "exe" and matches; "run.sh.txt" gives "txt" and does not.
bool runnable_extension(const fs::path& p) {
  std::string name = p.filename().string();
  // "setup.exe " and "setup.exe." are the same program to Windows and to
  // the programs that run those files here.
  while (!name.empty() && (name.back() == ' ' || name.back() == '.' || name.back() == '\t')) name.pop_back();
  const auto dot = name.rfind('.');
  // A name whose only dot is the first character, such as ".bash", is a hidden file without an
  // extension.
  if (dot == std::string::npos || dot == 0) return false;
  std::string ext = name.substr(dot + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), lower);
  return std::find(kRunnable.begin(), kRunnable.end(), ext) != kRunnable.end();
}

DesktopError io(std::string_view prefix, const std::error_code& ec) {
  return DesktopError::make(ErrorKind::Io, std::string(prefix) + ec.message());
}

fs::path temp_folder(const std::optional<fs::path>& given) {
  if (given) return *given;
  std::error_code ec;
  auto t = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : t;
}

}  // namespace

// Compares whole components, not characters: "/home/u/dl-old" is not inside "/home/u/dl", because
// "dl-old" differs from "dl", although the one text begins with the other.
bool starts_with_components(const fs::path& path, const fs::path& dir) {
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    // A trailing separator's empty component is no component.
    if (d->empty()) continue;
    if (p == path.end() || *p != *d) return false;
  }
  return true;
}

std::expected<fs::path, DesktopError> resolve_inside_download_dir(std::string_view path, const fs::path& dir) {
  std::error_code ec;
  const fs::path root = dir.empty() ? fs::path() : fs::canonical(dir, ec);
  // An empty directory gets an error of its own, so it ends as "download dir unavailable" and
  // never serves as a root that every path would start with.
  if (dir.empty()) ec = std::make_error_code(std::errc::no_such_file_or_directory);
  if (ec) return std::unexpected(io("download dir unavailable: ", ec));
  // Resolves links and ".." before the comparison, so a link inside the folder is judged by where
  // it leads. It also requires the file to exist, which is why a deleted file fails here and not
  // as one outside the folder.
  const fs::path canonical = fs::canonical(fs::path(std::string(path)), ec);
  if (ec) return std::unexpected(io("file is no longer there: ", ec));
  if (!starts_with_components(canonical, root))
    return std::unexpected(
        DesktopError::make(ErrorKind::InvalidArgument, "refusing to open a path outside the download folder"));
  return canonical;
}

std::optional<DesktopError> refuse_runnable(const fs::path& canonical) {
  const DesktopError refused = DesktopError::make(ErrorKind::InvalidArgument, std::string(kRunnableText));
  struct stat st{};
  if (::stat(canonical.c_str(), &st) != 0) return std::nullopt;
  // A folder opens in the file manager; its search bit is not a program.
  if (S_ISDIR(st.st_mode)) return std::nullopt;
  if (runnable_extension(canonical)) return refused;
  // One execute bit of the three is enough: mode 0644 passes, 0654 is refused.
  if (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) return refused;
  return std::nullopt;
}

std::expected<std::string, DesktopError> stage_text(std::string_view text, std::optional<fs::path> temp_dir) {
  // The time keeps several stagings of one process apart. Should two names still meet, mkdir fails
  // and the existing folder is not reused.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  const fs::path folder = temp_folder(temp_dir) / (std::string(kStagePrefix) + std::to_string(::getpid()) + "-" +
                                                   std::to_string(ns < 0 ? 0 : ns));
  const auto failed = [](std::string_view what) {
    return std::unexpected(DesktopError::make(ErrorKind::Io, "stage text: " + std::string(what)));
  };
  // The shared temporary folder: a folder only this user can enter, made
  // new (never one someone else prepared), and a file made new in it.
  if (::mkdir(folder.c_str(), 0700) != 0) return failed(std::strerror(errno));
  const fs::path file = folder / std::string(kStageFile);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return failed(std::strerror(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes is treated as a failure too, since retrying it could loop without end.
    if (n <= 0) {
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return failed(std::strerror(err));
    }
    done += static_cast<std::size_t>(n);
  }
  // close can report a write error that write itself did not, so its result decides whether the
  // text counts as stored.
  if (::close(fd) != 0) return failed(std::strerror(errno));
  return text::lossy_utf8(file.string());
}

void remove_stale_staged(std::optional<fs::path> temp_dir) {
  const fs::path tmp = temp_folder(temp_dir);
  // The closing dash matters: without it process 12 would also take "pellun-text-123-..." for its
  // own.
  const std::string own = std::string(kStagePrefix) + std::to_string(::getpid()) + "-";
  std::error_code ec;
  for (fs::directory_iterator it(tmp, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kStagePrefix) || name.starts_with(own)) continue;
    struct stat st{};
    // lstat looks at the entry itself, so a link to a folder is skipped. The owner is compared
    // because other users may have folders in the same place.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) continue;
    // Kept apart from ec, so a folder that cannot be removed does not end the walk.
    std::error_code gone;
    fs::remove_all(it->path(), gone);
  }
}

}  // namespace pn::desktop::files

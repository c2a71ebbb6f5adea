/*
 * Chooses the directory that scratch data lives under and sweeps leftovers out of it. scratch_root
 * settles on one candidate, creates it and returns it only if the result passes the ownership
 * check. reclaim_scratch_dirs walks the root it is given, takes the process id from each name
 * through scratch_dir_pid and deletes what is dead or stale. Nothing is kept between calls.
 */
#include "platform/posix/scratch.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "domain/record/text.hpp"
#include "platform/fs/private_file.hpp"

namespace pn::platform::posix {

namespace {

bool owned_real_dir(const std::filesystem::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

// Whether a process with this id runs (a process of another user counts).
bool runs(long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

}  // namespace

std::optional<long> scratch_dir_pid(std::string_view name) {
  if (!name.starts_with(kScratchPrefix)) return std::nullopt;
  name.remove_prefix(kScratchPrefix.size());
  long pid = 0;
  std::size_t i = 0;
  for (; i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i) {
    // Tested before each multiply, so pid stays at or below 1,000,000,009 and fits even a 32-bit
    // long.
    if (pid > 100'000'000) return std::nullopt;
    pid = pid * 10 + (name[i] - '0');
  }
  // "pn-dataplane-412-a" gives 412, while "pn-dataplane-412" lacks the closing dash and gives
  // nothing. Zero is refused because kill() takes it as the caller's process group.
  if (i == 0 || i >= name.size() || name[i] != '-' || pid <= 0) return std::nullopt;
  return pid;
}

std::optional<std::filesystem::path> scratch_root(const std::filesystem::path& configured) {
  std::filesystem::path root = configured;
  if (root.empty()) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // A variable inherited from another user's session fails the owner check and leads to the
    // temporary directory instead.
    if (runtime != nullptr && runtime[0] != '\0' && owned_real_dir(runtime)) {
      root = std::filesystem::path(runtime) / "pellun";
    } else {
      std::error_code ec;
      auto tmp = std::filesystem::temp_directory_path(ec);
      if (ec) return std::nullopt;
      root = tmp / ("pellun-" + std::to_string(::geteuid()));
    }
  }
  if (fs_util::create_private_directories(root)) return std::nullopt;
  // lstat does not follow links, so a link at this path is refused even when it points to a
  // directory of this user.
  if (!owned_real_dir(root)) return std::nullopt;
  return root;
}

std::size_t reclaim_scratch_dirs(const std::filesystem::path& root, const Clock& clock, long own_pid,
                                 std::span<const long> ended) {
  const std::string own_prefix = std::string(kScratchPrefix) + std::to_string(own_pid);
  std::error_code ec;
  std::filesystem::directory_iterator it(root, ec);
  if (ec) return 0;
  std::size_t removed = 0;
  const std::int64_t now = clock.unix_now_ms();
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!record::valid_utf8(name) || name.size() < 13 || !name.starts_with(kScratchPrefix) || name.starts_with(own_prefix))
      continue;
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    if (st.st_uid != ::geteuid() || !S_ISDIR(st.st_mode)) continue;
    const std::int64_t mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
    const auto pid = scratch_dir_pid(name);
    // `ended` is asked first because a killed child that nobody has reaped yet still answers
    // kill() as if it ran.
    const bool gone = pid && *pid != own_pid &&
                      (std::find(ended.begin(), ended.end(), *pid) != ended.end() || !runs(*pid));
    // A running process, or a name without a process id, is judged by age alone: 3,599,999 ms
    // stays, 3,600,000 ms goes.
    if (!gone && now - mtime < kScratchMaxAgeMs) continue;
    std::error_code rm;
    std::filesystem::remove_all(it->path(), rm);
    if (!rm) ++removed;
  }
  return removed;
}

}  // namespace pn::platform::posix

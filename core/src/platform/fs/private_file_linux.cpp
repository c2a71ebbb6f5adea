// Owner-only files and directories on POSIX: modes at creation, fsync of the
// file before the rename and of the directory after it.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/fs/private_file.hpp"
#include "platform/posix/unique_fd.hpp"

namespace pn::fs_util {

namespace {

// Call it right after the failing call, before anything else can change errno.
std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

// The close error is lost here; code that needs it calls close() first, as replace_private_file
// does.
File::~File() { (void)close(); }

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    (void)close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

// write may take fewer bytes than asked: if 4096 of 10000 go out, the next round starts at offset
// 4096 with 5904 left. An error can leave part of the data written.
std::error_code File::write_all(std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::error_code File::sync() {
  if (::fsync(fd_) != 0) return last_error();
  return {};
}

std::error_code File::close() {
  if (fd_ < 0) return {};
  const int fd = fd_;
  // Cleared before the system call, so a second close() or the destructor does nothing. EINTR
  // counts as closed because Linux has already released the number, and a retry could hit a
  // descriptor another thread just opened.
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) return last_error();
  return {};
}

std::string error_text(const std::error_code& ec) { return ec.message(); }

std::expected<File, std::error_code> create_private_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(last_error());
  // The mode applies only when open creates the file; a reused one would keep its old, perhaps
  // wider, mode. O_EXCL rules that out.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(last_error());
  return File(fd);
}

// Climbs until it meets an existing directory, then creates on the way back: for a/b/c with only a
// present, b is made before c. Directories that already exist keep their mode.
std::error_code create_private_directories(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::make_error_code(std::errc::not_a_directory);
  }
  if (errno != ENOENT) return last_error();
  const auto parent = dir.parent_path();
  // The root is its own parent, and a bare relative name has an empty one; both end the recursion.
  if (!parent.empty() && parent != dir) {
    if (auto ec = create_private_directories(parent)) return ec;
  }
  // EEXIST is accepted because another process may have made the directory since the stat.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return last_error();
  return {};
}

void sync_directory(const std::filesystem::path& dir) {
  // A target given as a bare file name has an empty parent path, which means the current
  // directory.
  const auto d = dir.empty() ? std::filesystem::path(".") : dir;
  const platform::posix::UniqueFd fd(::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) (void)::fsync(fd.get());
}

std::error_code remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return last_error();
  return {};
}

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  File f(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_error());
  // Opening a directory read-only succeeds, so it has to be turned away here.
  if (S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  std::string out;
  char buf[8192];
  // Reads until end of file instead of relying on the size from fstat, so a file that grows
  // meanwhile is still read on. A read error drops what was gathered.
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::expected<void, WriteFailure> replace_private_file(const std::filesystem::path& target,
                                                       const std::filesystem::path& temp,
                                                       std::span<const std::uint8_t> bytes) {
  auto file = create_private_file(temp);
  if (!file) return std::unexpected(WriteFailure{WriteStage::Create, file.error()});
  // The error arrives by value, taken before the close and unlink below can overwrite errno.
  auto failed = [&](WriteStage stage, std::error_code ec) {
    (void)file->close();
    (void)::unlink(temp.c_str());
    return std::unexpected(WriteFailure{stage, ec});
  };
  if (auto ec = file->write_all(bytes)) return failed(WriteStage::Write, ec);
  // The flush must precede the rename; otherwise a crash could leave the target's name on a file
  // whose contents never reached the disk.
  if (auto ec = file->sync()) return failed(WriteStage::Sync, ec);
  // A close can report a late write error, so it is checked while the old target is still in
  // place.
  if (auto ec = file->close()) return failed(WriteStage::Write, ec);
  if (::rename(temp.c_str(), target.c_str()) != 0) return failed(WriteStage::Rename, last_error());
  sync_directory(target.parent_path());
  return {};
}

}  // namespace pn::fs_util

namespace pn::fs_acl {

void restrict_to_user_and_system(const std::filesystem::path& path) {
  // Owner, type and mode are all handled through this one descriptor, so a path swapped in between
  // cannot redirect the change. O_NONBLOCK keeps the open from waiting on a FIFO without a writer.
  const platform::posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return;
  struct stat st{};
  if (::fstat(fd.get(), &st) == 0 && st.st_uid == ::geteuid()) {
    const mode_t want = S_ISDIR(st.st_mode) ? 0700 : 0600;
    if ((st.st_mode & 07777) != want && (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) (void)::fchmod(fd.get(), want);
  }
}

}  // namespace pn::fs_acl

namespace pn::fs {

// With 123,456,789 ns into the second, name "keys" and process 4211 this gives
// ".keys.tmp.4211.123456700". The number is not zero-padded, and a clock before the epoch gives 0.
std::string atomic_temp_name(std::string_view file_name) {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  long long nanos = 0;
  if (since.count() >= 0) {
    nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1'000'000'000LL;
    nanos -= nanos % 100;
  }
  return fmt::format(".{}.tmp.{}.{}", file_name, ::getpid(), nanos);
}

Status write_atomic(const std::filesystem::path& dir, std::string_view file_name, std::span<const std::uint8_t> bytes) {
  const auto target = dir / std::string(file_name);
  // The temporary file sits beside the target because rename cannot cross file systems.
  const auto temp = dir / atomic_temp_name(file_name);
  auto r = fs_util::replace_private_file(target, temp, bytes);
  if (!r) {
    const auto text = fs_util::error_text(r.error().error);
    // Create, Write and Sync failures share the "write temp" text; only Rename has its own.
    if (r.error().stage == fs_util::WriteStage::Rename) return fail(ErrorKind::Keystore, "rename: {}", text);
    return fail(ErrorKind::Keystore, "write temp: {}", text);
  }
  return {};
}

}  // namespace pn::fs

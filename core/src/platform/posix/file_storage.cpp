#include "platform/posix/file_storage.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "obs/log/log.hpp"
#include "platform/fs/private_file.hpp"

namespace pn::platform::posix {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

std::unexpected<PnError> io_error(const std::error_code& ec) { return fail(ErrorKind::Io, ec.message()); }

std::int64_t to_unix_ms(const struct timespec& t) {
  if (t.tv_sec < 0) return 0;
  return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
}

std::int64_t unix_now_ns() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
}

// Copies the source's bytes into a new destination file, created
// exclusively (EEXIST when the name is taken); a failed copy removes what it
// created.
std::error_code copy_contents(const std::filesystem::path& source, const std::filesystem::path& destination) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return last_error();
  fs_util::File src(in);
  const int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) return last_error();
  fs_util::File dst(out);
  auto copy = [&]() -> std::error_code {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(in, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return last_error();
      }
      if (n == 0) break;
      if (auto ec = dst.write_all(std::span(reinterpret_cast<const std::uint8_t*>(buf), static_cast<std::size_t>(n))))
        return ec;
    }
    if (auto ec = dst.sync()) return ec;
    return dst.close();
  };
  if (auto ec = copy()) {
    ::unlink(destination.c_str());
    return ec;
  }
  return {};
}

// rename(2) that refuses an existing destination; file systems without
// RENAME_NOREPLACE get link + unlink, which refuses it too.
int rename_no_replace(const std::filesystem::path& source, const std::filesystem::path& destination) {
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  if (::link(source.c_str(), destination.c_str()) != 0) return -1;
  ::unlink(source.c_str());
  return 0;
}

}  // namespace

std::filesystem::path atomic_temp_path(const std::filesystem::path& target, std::int64_t unix_ns) {
  std::string name = target.filename().string();
  if (name.empty()) name = "store";
  const std::int64_t sub = unix_ns < 0 ? 0 : unix_ns % 1'000'000'000;
  auto dir = target.parent_path();
  if (dir.empty()) dir = ".";
  return dir / fmt::format(".{}.tmp.{}.{}", name, ::getpid(), sub);
}

Result<std::vector<std::uint8_t>> FileStorage::read(const std::filesystem::path& path) {
  auto text = fs_util::read_file(path);
  if (!text) return io_error(text.error());
  return std::vector<std::uint8_t>(text->begin(), text->end());
}

Result<std::vector<std::uint8_t>> FileStorage::read_regular(const std::filesystem::path& path,
                                                            std::uint64_t max_bytes) {
  // Non-blocking, so opening a FIFO returns at once instead of waiting for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return io_error(last_error());
  fs_util::File f(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return io_error(last_error());
  if (!S_ISREG(st.st_mode)) return fail(ErrorKind::InvalidArgument, "not a regular file");
  const std::uint64_t cap = max_bytes == UINT64_MAX ? max_bytes : max_bytes + 1;
  std::vector<std::uint8_t> out(static_cast<std::size_t>(
      std::min<std::uint64_t>(cap, st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) + 1 : 65536)));
  std::size_t got = 0;
  while (got < cap) {
    if (got == out.size()) out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(cap, out.size() * 2)));
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error(last_error());
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

Result<std::size_t> FileStorage::read_at(const std::filesystem::path& path, std::uint64_t offset,
                                         std::span<std::uint8_t> buffer) {
  // Non-blocking so a FIFO in a listed folder cannot hold the reader.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return io_error(last_error());
  fs_util::File f(fd);
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t n = ::pread(fd, buffer.data() + done, buffer.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error(last_error());
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Status FileStorage::write_at(const std::filesystem::path& path, std::uint64_t offset,
                             std::span<const std::uint8_t> bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return io_error(last_error());
  fs_util::File f(fd);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n =
        ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error(last_error());
    }
    done += static_cast<std::size_t>(n);
  }
  if (auto ec = f.close()) return io_error(ec);
  return {};
}

Result<StorageMetadata> FileStorage::metadata(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return io_error(last_error());
  struct stat lst{};
  const bool link = ::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
  StorageMetadata m;
  m.is_dir = S_ISDIR(st.st_mode) && !link;
  // A folder's own size is the file system's bookkeeping, not its contents.
  m.size = S_ISDIR(st.st_mode) ? 0 : static_cast<std::uint64_t>(st.st_size);
  m.modified_ms = to_unix_ms(st.st_mtim);
  return m;
}

Status FileStorage::write_atomic(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  const auto temp = atomic_temp_path(path, unix_now_ns());
  auto r = fs_util::replace_private_file(path, temp, bytes);
  if (!r) return io_error(r.error().error);
  return {};
}

Status FileStorage::create_dir_all(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return io_error(ec);
  return {};
}

Status FileStorage::remove_dir_all(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return io_error(ec);
  return {};
}

Result<std::vector<StorageEntry>> FileStorage::list_dir(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::directory_iterator it(path, ec);
  std::vector<StorageEntry> out;
  // A folder that is not there holds nothing.
  if (ec == std::errc::no_such_file_or_directory) return out;
  if (ec) return io_error(ec);
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return io_error(ec);
    StorageEntry e;
    e.path = it->path();
    struct stat lst{};
    if (::lstat(e.path.c_str(), &lst) != 0) continue;  // gone meanwhile
    e.is_dir = S_ISDIR(lst.st_mode);
    e.size = e.is_dir ? 0 : static_cast<std::uint64_t>(lst.st_size);
    e.modified_ms = to_unix_ms(lst.st_mtim);
    out.push_back(std::move(e));
  }
  if (ec) return io_error(ec);
  return out;
}

Result<StorageBackend::Placed> FileStorage::finalize(const std::filesystem::path& source,
                                                     const std::filesystem::path& destination) {
  if (rename_no_replace(source, destination) == 0) return Placed::Moved;
  if (errno == EEXIST) return Placed::NameTaken;
  if (errno != EXDEV) return io_error(last_error());
  if (auto ec = copy_contents(source, destination)) {
    if (ec.value() == EEXIST) return Placed::NameTaken;
    return io_error(ec);
  }
  if (::unlink(source.c_str()) == 0) return Placed::Moved;
  const auto ec = last_error();
  // The destination holds the file; what must not stay is the plaintext
  // beside it, so its contents go even when the name cannot.
  if (::truncate(source.c_str(), 0) == 0) {
    log::warn(kLogTarget, {{"emptied", "true"}},
              "finalize: copied across devices but could not unlink the plaintext source: {}", ec.message());
    return Placed::Moved;
  }
  const auto truncate_ec = last_error();
  log::warn(kLogTarget, {{"emptied", "false"}, {"truncate_error", truncate_ec.message()}},
            "finalize: copied across devices but could neither unlink nor empty the plaintext source: {}",
            ec.message());
  return fail(ErrorKind::Io, "the plaintext source {} was left behind: unlink: {}; truncate: {}", source.string(),
              ec.message(), truncate_ec.message());
}

}  // namespace pn::platform::posix

/*
 * Copies a fixed length of one file and then all of another into a new output, hashing the same
 * buffers it writes, so the final check needs no second read of the output. The two helpers hide
 * short reads, short writes and EINTR from the copy loops and leave the cause of a failure in
 * errno. The prefix must supply exactly the requested bytes, while the tail may have any length. A
 * digest mismatch removes the output; an Io error returns with whatever was written so far still
 * there.
 */
#include "transfer/mailbox_assemble.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/posix/unique_fd.hpp"

namespace pn::mailbox {

namespace {

constexpr std::size_t kChunk = 262'144;

using platform::posix::UniqueFd;

std::string os_error() { return std::strerror(errno); }

// Reads until the buffer is full or the file ends: the count, or -1.
ssize_t read_full(int fd, std::uint8_t* out, std::size_t want) {
  std::size_t got = 0;
  while (got < want) {
    const ssize_t n = ::read(fd, out + got, want - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // End of file is not an error here: the caller sees it as a count below `want`.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

Status assemble_prefix_tail(const std::filesystem::path& prefix, std::uint64_t prefix_len,
                            const std::filesystem::path& tail, const std::filesystem::path& output,
                            const crypto::Digest32& expected) {
  // The output is truncated before the prefix is opened, so the two must be different files.
  // O_NOFOLLOW makes the open fail if the last path component is a symlink.
  const UniqueFd out(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (out.get() < 0) return fail(ErrorKind::Io, "create assembled: {}", os_error());
  const UniqueFd in(::open(prefix.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return fail(ErrorKind::Io, "open prefix: {}", os_error());
  std::vector<std::uint8_t> buf(kChunk);
  crypto::Sha256 hash;
  for (std::uint64_t left = prefix_len; left > 0;) {
    // A prefix_len of 600000 is read as 262144, 262144 and 75712 bytes.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunk));
    const ssize_t got = read_full(in.get(), buf.data(), want);
    if (got < 0) return fail(ErrorKind::Io, "read prefix (need {} bytes): {}", prefix_len, os_error());
    // A short read sets no errno, hence the fixed text.
    if (static_cast<std::size_t>(got) != want)
      return fail(ErrorKind::Io, "read prefix (need {} bytes): {}", prefix_len, "unexpected end of file");
    if (!write_all(out.get(), buf.data(), want)) return fail(ErrorKind::Io, "write prefix: {}", os_error());
    hash.update(std::span<const std::uint8_t>(buf.data(), want));
    left -= want;
  }
  const UniqueFd t(::open(tail.c_str(), O_RDONLY | O_CLOEXEC));
  if (t.get() < 0) return fail(ErrorKind::Io, "open tail: {}", os_error());
  for (;;) {
    const ssize_t got = read_full(t.get(), buf.data(), kChunk);
    if (got < 0) return fail(ErrorKind::Io, "read tail: {}", os_error());
    // An empty tail ends here at once, and the digest is then that of the prefix alone.
    if (got == 0) break;
    if (!write_all(out.get(), buf.data(), static_cast<std::size_t>(got)))
      return fail(ErrorKind::Io, "write tail: {}", os_error());
    hash.update(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(got)));
  }
  if (hash.finish() != expected) {
    std::error_code ignored;
    // The error_code overload does not throw on a failed removal, so the mismatch is still what
    // gets reported.
    std::filesystem::remove(output, ignored);
    return fail(ErrorKind::VerificationFailed,
                "assembled remainder SHA-256 mismatch (prefix+tail != complete file)");
  }
  return {};
}

}  // namespace pn::mailbox

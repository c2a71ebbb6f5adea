/*
 * Makes sure one process per user runs at a time, using a lock file and a Unix stream socket in a
 * private folder. acquire_instance takes the lock, tries to connect, and either sends this launch
 * to the listener or binds the socket itself and returns a guard. Once start has been called, the
 * guard accepts connections on one thread and gives each admitted connection a detached reader
 * thread, which checks the peer, decodes the message, passes it to the callback and answers with
 * one byte. The accept loop, the readers and the destructor share Impl, so the destructor joins
 * the first and waits for the rest.
 */
#include "shell/single_instance/instance_guard.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>

#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "platform/fs/private_file.hpp"
#include "platform/thread/os_thread.hpp"

namespace pn::desktop {
namespace {

namespace fs = std::filesystem;
using fs_util::File;

constexpr std::string_view kMagic = "PNSI1";
constexpr char kAck = 'k';
constexpr const char* kSocketName = "com.pellun.app-sim.sock";
constexpr const char* kLockName = "com.pellun.app-sim.lock";

std::string sys_error(int err) { return std::generic_category().message(err); }

// Least significant byte first on any host: 258 (0x0102) is written as 02 01 00 00.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Cursor over a message: each successful read drops its bytes from the front of `in`. A failed
// text() may already have consumed its length, so decoding has to stop at the first false.
struct Reader {
  std::string_view in;
  bool u32(std::uint32_t& v) {
    if (in.size() < 4) return false;
    v = 0;
    // The unsigned char step prevents sign extension: where char is signed, byte 0x80 would
    // otherwise widen to 0xffffff80 and set all the higher bits.
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
    in.remove_prefix(4);
    return true;
  }
  bool text(std::string& s) {
    std::uint32_t n = 0;
    if (!u32(n) || in.size() < n) return false;
    s.assign(in.substr(0, n));
    in.remove_prefix(n);
    return true;
  }
};

using Steady = std::chrono::steady_clock;

// Milliseconds left before `deadline`, at least 1 while any is left.
int left_ms(Steady::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::max<long long>(left, 1));
}

// Bounds blocking sends (and a connect into a full backlog) to what is left.
void set_send_timeout(int fd, Steady::time_point deadline) {
  // At least 1 ms, because a zero timeval tells SO_SNDTIMEO to wait without limit. 2500 ms becomes
  // 2 s and 500000 us.
  const int ms = std::max(left_ms(deadline), 1);
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Waits until `fd` is readable or the deadline passes.
bool wait_readable(int fd, Steady::time_point deadline) {
  for (;;) {
    // Recomputed on every turn, so a poll interrupted by signals cannot stretch the wait past the
    // deadline.
    const int ms = left_ms(deadline);
    if (ms == 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, ms);
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

// The kernel supplies these credentials, so nothing the peer sends can influence them. Both the
// connecting and the accepting side call this before they exchange any data.
pn::Status same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return pn::fail(pn::ErrorKind::Io, "single instance: read peer credentials: {}", sys_error(errno));
  }
  if (cred.uid != ::geteuid()) {
    return pn::fail(pn::ErrorKind::VerificationFailed, "single instance: the peer runs as user {}, not {}", cred.uid,
                    ::geteuid());
  }
  return {};
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE that would end
    // the process. A send may take only part of the data; the loop continues with the remainder.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the peer shuts its side, at most the bound (+1 to see
// overflow), all of it before the deadline.
pn::Result<std::string> read_message(int fd, Steady::time_point deadline) {
  std::string out;
  char buf[4096];
  for (;;) {
    if (!wait_readable(fd, deadline)) {
      return pn::fail(pn::ErrorKind::Io, "single instance: a launch was not read within its deadline");
    }
    // Does not block even if poll's report turns out stale: EAGAIN goes back to the timed wait
    // instead of hanging in recv.
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return pn::fail(pn::ErrorKind::Io, "single instance: read: {}", sys_error(errno));
    }
    // End of stream is the only end marker, so the sender must shut down its writing side. A peer
    // that sends nothing yields an empty string, which decode_launch refuses for lack of the
    // magic.
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > kMaxForwardedBytes) {
      return pn::fail(pn::ErrorKind::InvalidArgument, "single instance: a forwarded launch exceeds {} bytes",
                      kMaxForwardedBytes);
    }
  }
}

pn::Result<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string s = path.string();
  // An equal size is refused too, since the copy below includes the terminating null.
  if (s.size() >= sizeof addr.sun_path) {
    return pn::fail(pn::ErrorKind::InvalidArgument, "single instance: socket path too long: {}", s);
  }
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

}  // namespace

// For args {"a"} and cwd "/" the result is 19 bytes: 5 of magic, 4 for the count, 4+1 for the
// argument and 4+1 for the folder. No limits are applied here; acquire_instance checks them before
// sending.
std::string encode_launch(const ForwardedLaunch& launch) {
  std::string out(kMagic);
  put_u32(out, static_cast<std::uint32_t>(launch.args.size()));
  for (const std::string& a : launch.args) {
    put_u32(out, static_cast<std::uint32_t>(a.size()));
    out += a;
  }
  put_u32(out, static_cast<std::uint32_t>(launch.cwd.size()));
  out += launch.cwd;
  return out;
}

pn::Result<ForwardedLaunch> decode_launch(std::string_view bytes) {
  const auto bad = [] { return pn::fail(pn::ErrorKind::Protocol, "single instance: malformed forwarded launch"); };
  if (bytes.size() > kMaxForwardedBytes || !bytes.starts_with(kMagic)) return bad();
  Reader r{bytes.substr(kMagic.size())};
  std::uint32_t count = 0;
  // The count is bounded before the resize below, so a bogus number cannot cause a huge
  // allocation.
  if (!r.u32(count) || count > kMaxForwardedArgs) return bad();
  ForwardedLaunch out;
  out.args.resize(count);
  for (std::string& a : out.args) {
    if (!r.text(a)) return bad();
  }
  // Bytes left over after cwd make the message malformed, so a launch is accepted only when its
  // lengths account for the whole input.
  if (!r.text(out.cwd) || !r.in.empty()) return bad();
  return out;
}

pn::Status check_private_dir(const fs::path& dir) {
  struct stat st {};
  // lstat does not follow a symbolic link in the last component, so a link to a folder fails the
  // folder test below.
  if (::lstat(dir.c_str(), &st) != 0) {
    return pn::fail(pn::ErrorKind::Io, "single instance: {}: {}", dir.string(), sys_error(errno));
  }
  if (!S_ISDIR(st.st_mode)) return pn::fail(pn::ErrorKind::Io, "single instance: {} is not a folder", dir.string());
  if (st.st_uid != ::geteuid()) {
    return pn::fail(pn::ErrorKind::VerificationFailed, "single instance: {} belongs to user {}", dir.string(),
                    st.st_uid);
  }
  // 022 covers the write bits of group and others: 0755 passes, 0775 does not. Read access for
  // others is not refused.
  if ((st.st_mode & 022) != 0) {
    return pn::fail(pn::ErrorKind::VerificationFailed, "single instance: others can write to {}", dir.string());
  }
  return {};
}

pn::Result<fs::path> instance_dir(const fs::path& fallback) {
  // An unset, empty or relative value goes straight to the fallback, without a log line.
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run != nullptr && *run == '/') {
    if (auto ok = check_private_dir(run)) return fs::path(run);
    else
      pn::log::info(log_targets::desktop,
                    "the runtime folder is not usable for the instance socket ({}); using the data folder",
                    ok.error().message());
  }
  std::error_code ec;
  if (!fs::exists(fallback, ec)) {
    fs::create_directories(fallback.parent_path(), ec);
    // Only the last folder gets mode 0700; its parents get the default permissions. EEXIST is
    // accepted because another launch may have created it since the exists test, and
    // check_private_dir below judges whatever is there.
    if (::mkdir(fallback.c_str(), 0700) != 0 && errno != EEXIST) {
      return pn::fail(pn::ErrorKind::Io, "single instance: create {}: {}", fallback.string(), sys_error(errno));
    }
  }
  if (auto ok = check_private_dir(fallback); !ok) return std::unexpected(ok.error());
  return fallback;
}

struct InstanceGuard::Impl {
  File listen_fd;
  fs::path path;
  // Identifies the socket file this guard bound, so that the destructor can tell it from a later
  // one at the same path.
  ino_t inode = 0;
  InstanceTimes times;
  std::atomic<bool> stopping{false};
  std::function<void(ForwardedLaunch)> on_launch;
  pn::OsThread thread;

  // Launches being read; the guard's end waits for them.
  std::mutex in_flight_mutex;
  // Signalled by finished_one; in_flight is read and changed only under in_flight_mutex.
  std::condition_variable in_flight_done;
  int in_flight = 0;

  // Accepts only: each launch is read on a thread of its own, so a silent
  // or slow one holds up nobody.
  void serve() {
    for (;;) {
      File conn(::accept4(listen_fd.fd(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn.is_open()) {
        // The destructor sets `stopping` before it shuts the socket down, so the accept failure it
        // causes is read as a normal end.
        if (stopping.load()) return;
        if (errno == EINTR || errno == ECONNABORTED) continue;
        pn::log::warn(log_targets::desktop, "single instance: accept failed, later launches are refused: {}",
                      sys_error(errno));
        return;
      }
      if (stopping.load()) return;
      {
        std::lock_guard lock(in_flight_mutex);
        // With the limit reached, the connection is dropped unread; its sender gets no
        // acknowledgement and ends up with Unanswered.
        if (in_flight >= kMaxLaunchesInFlight) {
          pn::log::warn(log_targets::desktop, "single instance: {} launches are being read already; refusing one more",
                        kMaxLaunchesInFlight);
          continue;
        }
        // Counted before the thread exists, so the destructor cannot miss a reader that has yet to
        // run.
        ++in_flight;
      }
      // The clock starts at accept, so the time needed to start the thread counts against the
      // launch.
      const Steady::time_point deadline = Steady::now() + std::chrono::milliseconds(times.serve_ms);
      // Shared ownership keeps the descriptor open for the reader after this loop iteration ends.
      auto conn_fd = std::make_shared<File>(std::move(conn));
      auto t = pn::spawn_os_thread("pn-si-launch", [this, conn_fd, deadline] {
        serve_one(conn_fd->fd(), deadline);
        (void)conn_fd->close();
        // Must stay the reader's last use of `this`: once the count reaches zero the destructor
        // may go on and free Impl.
        finished_one();
      });
      if (!t) {
        pn::log::warn(log_targets::desktop, "single instance: no thread to read a launch ({}); refusing it",
                      t.error().message());
        // No reader will run, so the count taken above is given back here; otherwise the
        // destructor would wait forever.
        finished_one();
        continue;
      }
      t->detach();
    }
  }

  // Notifies while still holding the lock, so the waiting destructor cannot wake and destroy the
  // condition variable in the middle of the call.
  void finished_one() {
    std::lock_guard lock(in_flight_mutex);
    --in_flight;
    in_flight_done.notify_all();
  }

  void serve_one(int fd, Steady::time_point deadline) {
    if (auto ok = same_user(fd); !ok) {
      pn::log::warn(log_targets::desktop, "{}; dropping that connection", ok.error().message());
      return;
    }
    auto raw = read_message(fd, deadline);
    if (!raw) {
      pn::log::warn(log_targets::desktop, "{}; dropping that launch", raw.error().message());
      return;
    }
    auto launch = decode_launch(*raw);
    if (!launch) {
      pn::log::warn(log_targets::desktop, "{}; dropping that launch", launch.error().message());
      return;
    }
    // Past the deadline the launch is not taken and no acknowledgement goes out, so the sender
    // does not mistake it for delivered.
    if (stopping.load() || left_ms(deadline) == 0) return;
    // Taken first, then acknowledged: launches keep their order, and one
    // that is acknowledged was taken.
    on_launch(std::move(*launch));
    // The launch has already been taken, so a failed acknowledgement is ignored and does not undo
    // it.
    set_send_timeout(fd, deadline);
    (void)write_all(fd, std::string_view(&kAck, 1));
  }
};

// path_ reads from the member impl_, not the moved-from parameter. This relies on impl_ being
// declared before path_.
InstanceGuard::InstanceGuard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)), path_(impl_->path) {}

// Must not run inside on_launch: the reader making that call is still counted in in_flight, so the
// wait would never finish.
InstanceGuard::~InstanceGuard() {
  impl_->stopping.store(true);
  ::shutdown(impl_->listen_fd.fd(), SHUT_RDWR);
  // After the join no new reader can start, so in_flight can only fall from here on.
  if (impl_->thread.joinable()) impl_->thread.join();
  {
    // Each reader ends by its deadline.
    std::unique_lock lock(impl_->in_flight_mutex);
    impl_->in_flight_done.wait(lock, [&] { return impl_->in_flight == 0; });
  }
  // Leave the path alone when another instance has bound it since.
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && st.st_ino == impl_->inode) ::unlink(path_.c_str());
}

// The callback is stored before the thread starts, because readers use it without a lock. It must
// not be empty, and it is called on the reader threads, so up to kMaxLaunchesInFlight calls may
// overlap. If the thread cannot be started, the error is returned and the destructor has nothing
// to join.
pn::Status InstanceGuard::start(std::function<void(ForwardedLaunch)> on_launch) {
  Impl* impl = impl_.get();
  impl->on_launch = std::move(on_launch);
  auto t = pn::spawn_os_thread("pn-single-instance", [impl] { impl->serve(); });
  if (!t) return std::unexpected(t.error());
  impl_->thread = std::move(*t);
  return {};
}

// InstanceGuard's constructor is private and std::make_unique could not reach it; this friend can.
struct Acquire {
  static std::unique_ptr<InstanceGuard> make(std::unique_ptr<InstanceGuard::Impl> impl) {
    return std::unique_ptr<InstanceGuard>(new InstanceGuard(std::move(impl)));
  }
};

pn::Result<Acquired> acquire_instance(const fs::path& dir, const ForwardedLaunch& self, InstanceTimes times) {
  if (auto ok = check_private_dir(dir); !ok) return std::unexpected(ok.error());
  const fs::path sock_path = dir / kSocketName;
  auto addr = socket_address(sock_path);
  if (!addr) return std::unexpected(addr.error());

  // One launch at a time decides who runs; held only until the socket listens.
  File lock(::open((dir / kLockName).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock.is_open()) return pn::fail(pn::ErrorKind::Io, "single instance: open lock: {}", sys_error(errno));
  // Waits without a time limit for another launch that is still deciding. The lock file stays in
  // the folder afterwards; only the flock on it has meaning, not its presence.
  while (::flock(lock.fd(), LOCK_EX) != 0) {
    if (errno != EINTR) return pn::fail(pn::ErrorKind::Io, "single instance: lock: {}", sys_error(errno));
  }

  // Started after the lock is held, so time spent queueing for it does not shorten the wait for an
  // answer.
  const Steady::time_point deadline = Steady::now() + std::chrono::milliseconds(times.answer_ms);
  File client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!client.is_open()) return pn::fail(pn::ErrorKind::Io, "single instance: socket: {}", sys_error(errno));
  // A connect into a full backlog waits at most the send timeout.
  set_send_timeout(client.fd(), deadline);
  // Connecting is the test for a running instance: a socket file alone proves nothing, since it
  // outlives a crash.
  if (::connect(client.fd(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) {
    if (auto ok = same_user(client.fd()); !ok) return std::unexpected(ok.error());
    const std::string wire = encode_launch(self);
    if (wire.size() > kMaxForwardedBytes || self.args.size() > kMaxForwardedArgs) {
      return Unanswered{fmt::format("this launch's arguments are over the {}-byte bound of a hand-over",
                                    kMaxForwardedBytes)};
    }
    // Closing the writing side ends the reader's loop in read_message; the other direction stays
    // open for the acknowledgement.
    if (!write_all(client.fd(), wire) || ::shutdown(client.fd(), SHUT_WR) != 0) {
      return Unanswered{fmt::format("handing the launch over failed: {}", sys_error(errno))};
    }
    char ack = 0;
    const ssize_t n = wait_readable(client.fd(), deadline) ? ::recv(client.fd(), &ack, 1, MSG_DONTWAIT) : -1;
    // A peer that closes without answering makes recv return 0, which counts as not taken, like a
    // timeout.
    if (n != 1 || ack != kAck) {
      return Unanswered{fmt::format("the running instance did not take the launch within {} ms", times.answer_ms)};
    }
    return Forwarded{};
  }
  if (errno == EAGAIN || errno == ETIMEDOUT) {
    return Unanswered{fmt::format("the running instance did not accept the launch within {} ms", times.answer_ms)};
  }
  // ENOENT means there is no socket file, ECONNREFUSED that nobody listens on it. Any other error
  // leaves the state unknown, so nothing is replaced.
  if (errno != ECONNREFUSED && errno != ENOENT) {
    return pn::fail(pn::ErrorKind::Io, "single instance: connect {}: {}", sock_path.string(), sys_error(errno));
  }

  // Nobody listens: a socket left by a crashed run is ours to replace.
  struct stat st {};
  if (::lstat(sock_path.c_str(), &st) == 0) {
    // bind fails on an existing path, so the leftover has to go first, but only if it is a socket
    // this user owns.
    if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) {
      return pn::fail(pn::ErrorKind::VerificationFailed, "single instance: {} is not our socket", sock_path.string());
    }
    ::unlink(sock_path.c_str());
  }
  auto impl = std::make_unique<InstanceGuard::Impl>();
  impl->path = sock_path;
  impl->times = times;
  impl->listen_fd = File(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!impl->listen_fd.is_open()) return pn::fail(pn::ErrorKind::Io, "single instance: socket: {}", sys_error(errno));
  if (::bind(impl->listen_fd.fd(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return pn::fail(pn::ErrorKind::Io, "single instance: bind {}: {}", sock_path.string(), sys_error(errno));
  }
  ::chmod(sock_path.c_str(), 0600);
  // Connects are refused until listen succeeds, so the mode set above is in place before the first
  // client. Launches arriving before start() wait in this backlog. On failure the path is removed
  // here, because no guard exists yet to do it.
  if (::listen(impl->listen_fd.fd(), 16) != 0) {
    ::unlink(sock_path.c_str());
    return pn::fail(pn::ErrorKind::Io, "single instance: listen: {}", sys_error(errno));
  }
  if (::lstat(sock_path.c_str(), &st) == 0) impl->inode = st.st_ino;
  return Acquire::make(std::move(impl));
}

}  // namespace pn::desktop

#include "shell/single_instance/instance_guard.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "obs/log/log.hpp"
#include "platform/fs/private_file.hpp"
#include "platform/thread/os_thread.hpp"

namespace pn::desktop {
namespace {

namespace fs = std::filesystem;
using fs_util::File;

constexpr std::string_view kLog = "pn::desktop";
constexpr std::string_view kMagic = "PNSI1";
constexpr char kAck = 'k';
constexpr int kIoTimeoutSeconds = 5;
constexpr const char* kSocketName = "com.pellun.app-sim.sock";
constexpr const char* kLockName = "com.pellun.app-sim.lock";

std::string sys_error(int err) { return std::generic_category().message(err); }

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

struct Reader {
  std::string_view in;
  bool u32(std::uint32_t& v) {
    if (in.size() < 4) return false;
    v = 0;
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

void set_timeouts(int fd) {
  timeval tv{kIoTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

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
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the peer shuts its side, at most the bound (+1 to see overflow).
pn::Result<std::string> read_message(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return pn::fail(pn::ErrorKind::Io, "single instance: read: {}", sys_error(errno));
    }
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
  if (s.size() >= sizeof addr.sun_path) {
    return pn::fail(pn::ErrorKind::InvalidArgument, "single instance: socket path too long: {}", s);
  }
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

}  // namespace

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
  if (!r.u32(count) || count > kMaxForwardedArgs) return bad();
  ForwardedLaunch out;
  out.args.resize(count);
  for (std::string& a : out.args) {
    if (!r.text(a)) return bad();
  }
  if (!r.text(out.cwd) || !r.in.empty()) return bad();
  return out;
}

pn::Status check_private_dir(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    return pn::fail(pn::ErrorKind::Io, "single instance: {}: {}", dir.string(), sys_error(errno));
  }
  if (!S_ISDIR(st.st_mode)) return pn::fail(pn::ErrorKind::Io, "single instance: {} is not a folder", dir.string());
  if (st.st_uid != ::geteuid()) {
    return pn::fail(pn::ErrorKind::VerificationFailed, "single instance: {} belongs to user {}", dir.string(),
                    st.st_uid);
  }
  if ((st.st_mode & 022) != 0) {
    return pn::fail(pn::ErrorKind::VerificationFailed, "single instance: others can write to {}", dir.string());
  }
  return {};
}

pn::Result<fs::path> instance_dir(const fs::path& fallback) {
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run != nullptr && *run == '/') {
    if (auto ok = check_private_dir(run)) return fs::path(run);
    else pn::log::info(kLog, "the runtime folder is not usable for the instance socket ({}); using the data folder",
                       ok.error().message());
  }
  std::error_code ec;
  if (!fs::exists(fallback, ec)) {
    fs::create_directories(fallback.parent_path(), ec);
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
  ino_t inode = 0;
  std::atomic<bool> stopping{false};
  pn::OsThread thread;

  void serve(const std::function<void(ForwardedLaunch)>& on_launch) {
    for (;;) {
      File conn(::accept4(listen_fd.fd(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn.is_open()) {
        if (stopping.load()) return;
        if (errno == EINTR || errno == ECONNABORTED) continue;
        pn::log::warn(kLog, "single instance: accept failed, later launches start on their own: {}", sys_error(errno));
        return;
      }
      if (auto ok = same_user(conn.fd()); !ok) {
        pn::log::warn(kLog, "{}; dropping that connection", ok.error().message());
        continue;
      }
      set_timeouts(conn.fd());
      auto raw = read_message(conn.fd());
      if (!raw) {
        pn::log::warn(kLog, "{}; dropping that launch", raw.error().message());
        continue;
      }
      auto launch = decode_launch(*raw);
      if (!launch) {
        pn::log::warn(kLog, "{}; dropping that launch", launch.error().message());
        continue;
      }
      (void)write_all(conn.fd(), std::string_view(&kAck, 1));
      (void)conn.close();
      on_launch(std::move(*launch));
    }
  }
};

InstanceGuard::InstanceGuard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)), path_(impl_->path) {}

InstanceGuard::~InstanceGuard() {
  impl_->stopping.store(true);
  ::shutdown(impl_->listen_fd.fd(), SHUT_RDWR);
  if (impl_->thread.joinable()) impl_->thread.join();
  // Leave the path alone when another instance has bound it since.
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && st.st_ino == impl_->inode) ::unlink(path_.c_str());
}

pn::Status InstanceGuard::start(std::function<void(ForwardedLaunch)> on_launch) {
  Impl* impl = impl_.get();
  auto t = pn::spawn_os_thread("pn-single-instance", [impl, cb = std::move(on_launch)] { impl->serve(cb); });
  if (!t) return std::unexpected(t.error());
  impl_->thread = std::move(*t);
  return {};
}

struct Acquire {
  static std::unique_ptr<InstanceGuard> make(std::unique_ptr<InstanceGuard::Impl> impl) {
    return std::unique_ptr<InstanceGuard>(new InstanceGuard(std::move(impl)));
  }
};

pn::Result<std::variant<std::unique_ptr<InstanceGuard>, Forwarded>> acquire_instance(const fs::path& dir,
                                                                                     const ForwardedLaunch& self) {
  if (auto ok = check_private_dir(dir); !ok) return std::unexpected(ok.error());
  const fs::path sock_path = dir / kSocketName;
  auto addr = socket_address(sock_path);
  if (!addr) return std::unexpected(addr.error());

  // One launch at a time decides who runs; held only until the socket listens.
  File lock(::open((dir / kLockName).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock.is_open()) return pn::fail(pn::ErrorKind::Io, "single instance: open lock: {}", sys_error(errno));
  while (::flock(lock.fd(), LOCK_EX) != 0) {
    if (errno != EINTR) return pn::fail(pn::ErrorKind::Io, "single instance: lock: {}", sys_error(errno));
  }

  File client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!client.is_open()) return pn::fail(pn::ErrorKind::Io, "single instance: socket: {}", sys_error(errno));
  if (::connect(client.fd(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) {
    if (auto ok = same_user(client.fd()); !ok) return std::unexpected(ok.error());
    set_timeouts(client.fd());
    if (!write_all(client.fd(), encode_launch(self)) || ::shutdown(client.fd(), SHUT_WR) != 0) {
      return pn::fail(pn::ErrorKind::Io, "single instance: hand over the launch: {}", sys_error(errno));
    }
    char ack = 0;
    const ssize_t n = ::recv(client.fd(), &ack, 1, 0);
    if (n != 1 || ack != kAck) {
      return pn::fail(pn::ErrorKind::Io, "single instance: the running instance did not take the launch");
    }
    return Forwarded{};
  }
  if (errno != ECONNREFUSED && errno != ENOENT) {
    return pn::fail(pn::ErrorKind::Io, "single instance: connect {}: {}", sock_path.string(), sys_error(errno));
  }

  // Nobody listens: a socket left by a crashed run is ours to replace.
  struct stat st {};
  if (::lstat(sock_path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) {
      return pn::fail(pn::ErrorKind::VerificationFailed, "single instance: {} is not our socket", sock_path.string());
    }
    ::unlink(sock_path.c_str());
  }
  auto impl = std::make_unique<InstanceGuard::Impl>();
  impl->path = sock_path;
  impl->listen_fd = File(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!impl->listen_fd.is_open()) return pn::fail(pn::ErrorKind::Io, "single instance: socket: {}", sys_error(errno));
  if (::bind(impl->listen_fd.fd(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return pn::fail(pn::ErrorKind::Io, "single instance: bind {}: {}", sock_path.string(), sys_error(errno));
  }
  ::chmod(sock_path.c_str(), 0600);
  if (::listen(impl->listen_fd.fd(), 16) != 0) {
    ::unlink(sock_path.c_str());
    return pn::fail(pn::ErrorKind::Io, "single instance: listen: {}", sys_error(errno));
  }
  if (::lstat(sock_path.c_str(), &st) == 0) impl->inode = st.st_ino;
  return Acquire::make(std::move(impl));
}

}  // namespace pn::desktop

#include "socket_awdl_link.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/async_runtime/safe_runtime.hpp"
#include "transports/platform_stream/platform_stream.hpp"

namespace pn::headless {

namespace {

using transports::LinkFrame;

constexpr auto kConnectLimit = std::chrono::seconds(20);
constexpr std::size_t kFrameCeiling = 65543;

void note(std::string_view line) { fmt::print(stderr, "[pn-headless/awdl] {}\n", line); }

bool is_token(const std::string& t) {
  if (t.size() != 32) return false;
  for (char c : t)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// One end of the socket as a platform peer stream: a send is one message.
class SocketPeer final : public transports::PlatformPeerStream {
 public:
  explicit SocketPeer(int fd) : fd_(fd) {}
  Result<void> send(LinkFrame frame) override {
    if (::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size()))
      return std::unexpected(PnError::transport(fmt::format("stand-in awdl link: send: {}", std::strerror(errno))));
    return {};
  }
  void close() override { ::shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_;
};

class SocketAwdlLink final : public platform::awdl::AwdlLink {
 public:
  explicit SocketAwdlLink(std::string dir) : dir_(std::move(dir)) {}
  ~SocketAwdlLink() override { release(); }

  void adopt_tokens(const std::string& local, const std::string& peer) override {
    std::lock_guard l(m_);
    local_ = local;
    peer_ = peer;
  }

  void arm() override {
    release();
    std::lock_guard l(m_);
    if (!is_token(local_) || !is_token(peer_) || local_ == peer_) {
      note("not armed: the attempt's tokens are unusable");
      return;
    }
    if (!rt_) {
      auto built = SafeRuntime::build();
      if (!built) return;
      rt_ = *built;
    }
    stop_ = std::make_shared<std::atomic<bool>>(false);
    const bool listens = local_ < peer_;
    const std::string path = fmt::format("{}/{}-{}.sock", dir_, std::min(local_, peer_), std::max(local_, peer_));
    worker_ = std::thread([this, path, listens, stop = stop_, rt = rt_] { run(path, listens, stop, rt); });
  }

  void release() override {
    std::thread worker;
    std::shared_ptr<transports::PlatformStream> stream;
    {
      std::lock_guard l(m_);
      if (stop_) stop_->store(true);
      if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
      worker = std::move(worker_);
      stream = std::move(stream_);
    }
    // Closing the stream also frees a delivery waiting for room.
    if (stream) stream->close();
    if (worker.joinable()) worker.join();
    std::lock_guard l(m_);
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
      note("released the link");
    }
    stop_.reset();
  }

 private:
  int connected(const std::string& path, bool listens, const std::shared_ptr<std::atomic<bool>>& stop) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) return -1;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const auto deadline = std::chrono::steady_clock::now() + kConnectLimit;
    if (!listens) {
      while (!stop->load() && std::chrono::steady_clock::now() < deadline) {
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return fd;
        ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      return -1;
    }
    const int lfd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (lfd < 0) return -1;
    ::unlink(path.c_str());
    if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(lfd, 1) != 0) {
      ::close(lfd);
      return -1;
    }
    int fd = -1;
    while (fd < 0 && !stop->load() && std::chrono::steady_clock::now() < deadline) {
      fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::close(lfd);
    ::unlink(path.c_str());
    return fd;
  }

  void run(std::string path, bool listens, std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<SafeRuntime> rt) {
    const int fd = connected(path, listens, stop);
    if (fd < 0) {
      note(fmt::format("no peer on {} within the limit", path));
      return;
    }
    {
      std::lock_guard l(m_);
      if (stop->load()) {
        ::close(fd);
        return;
      }
      fd_ = fd;
    }
    auto stream = std::make_shared<transports::PlatformStream>(rt->executor(), std::make_shared<SocketPeer>(fd));
    {
      std::lock_guard l(m_);
      stream_ = stream;
    }
    transports::set_platform_stream(stream);
    note(fmt::format("link up on {} ({})", path, listens ? "listened" : "connected"));
    std::vector<std::uint8_t> buf(kFrameCeiling + 1);
    for (;;) {
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      if (!rt->block_on(stream->deliver(LinkFrame(buf.begin(), buf.begin() + n)))) break;
    }
    if (transports::platform_stream() == stream) transports::set_platform_stream(nullptr);
    stream->close();
  }

  const std::string dir_;
  std::mutex m_;
  std::string local_, peer_;
  std::shared_ptr<SafeRuntime> rt_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<transports::PlatformStream> stream_;
  std::thread worker_;
  int fd_ = -1;
};

// No hosted or joined groups: only the awdl lane is ready.
class AwdlOnlyPort final : public platform::peer_wifi::PeerWifiPort {
 public:
  PeerWifiCaps status() override {
    PeerWifiCaps c;
    c.awdl = true;
    return c;
  }
  PeerWifiLanes lanes() override { return PeerWifiLanes{LaneUnavailable{}, LaneUnavailable{}, LaneReady{}}; }
  std::optional<std::string> caps_extra() override { return std::nullopt; }
  Result<platform::peer_wifi::GroupCredentials> host_group(std::uint64_t) override {
    return fail(ErrorKind::Transport, "stand-in awdl port: no hosted groups");
  }
  Status join_group(const platform::peer_wifi::GroupCredentials&, std::uint64_t) override {
    return fail(ErrorKind::Transport, "stand-in awdl port: no joined groups");
  }
  Status teardown(std::uint64_t) override { return {}; }
  void set_sink(std::shared_ptr<platform::peer_wifi::PeerWifiSink>) override {}
};

}  // namespace

std::shared_ptr<platform::awdl::AwdlLink> make_socket_awdl_link(std::string directory) {
  return std::make_shared<SocketAwdlLink>(std::move(directory));
}

std::shared_ptr<platform::peer_wifi::PeerWifiPort> make_awdl_peer_wifi_port() {
  return std::make_shared<AwdlOnlyPort>();
}

}  // namespace pn::headless

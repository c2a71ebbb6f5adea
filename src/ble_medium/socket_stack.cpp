#include "ble_medium/socket_stack.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <variant>

#include <fmt/format.h>

#include "ble_medium/wire.hpp"
#include "platform/thread/os_thread.hpp"

namespace pn::desktop::ble_medium {

namespace {

using namespace ble_radio;
using Clock = std::chrono::steady_clock;

Result<int> dial(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(sa.sun_path))
    return fail(ErrorKind::InvalidArgument, fmt::format("ble medium socket path unusable: {}", path));
  std::memcpy(sa.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(ErrorKind::Transport, fmt::format("ble medium socket: {}", std::strerror(errno)));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    const int e = errno;
    ::close(fd);
    return fail(ErrorKind::Transport, fmt::format("cannot reach the ble medium at {}: {}", path, std::strerror(e)));
  }
  return fd;
}

bool send_all(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads until one whole message is in, or the deadline passes.
Result<Message> read_one(int fd, MessageReader& reader, Clock::time_point deadline) {
  for (;;) {
    auto m = reader.next();
    if (!m) return fail(ErrorKind::Protocol, fmt::format("ble medium: {}", m.error()));
    if (*m) return std::move(**m);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return fail(ErrorKind::Transport, "ble medium did not answer in time");
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    std::uint8_t buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(ErrorKind::Transport, "ble medium closed the connection");
    if (auto fed = reader.feed({buf, static_cast<std::size_t>(n)}); !fed)
      return fail(ErrorKind::Protocol, fmt::format("ble medium: {}", fed.error()));
  }
}

using Pending = std::variant<std::function<void(ProbeAnswer)>, std::function<void(bool)>,
                             std::function<void(StackResult)>, std::function<void(StartAdvertAnswer)>,
                             std::function<void(ConnectAnswer)>, std::function<void(GattStatus)>>;

// The sending half of the connection. A write's deferral may outlive the
// stack, so it holds this weakly and sends nothing once the stack is gone.
struct Outbox {
  explicit Outbox(int f) : fd(f) {}
  std::mutex mu;
  const int fd;
  bool open = true;
  bool send(const Message& m) {
    std::lock_guard g(mu);
    return open && send_all(fd, encode(m));
  }
};

class SocketStack final : public BleStack {
 public:
  SocketStack(int fd, std::uint64_t address, BleStackEvents& sink, MessageReader reader)
      : fd_(fd), address_(address), sink_(sink), reader_(std::move(reader)), out_(std::make_shared<Outbox>(fd)) {}
  ~SocketStack() override {
    {
      std::lock_guard g(out_->mu);
      out_->open = false;
    }
    ::shutdown(fd_, SHUT_RDWR);
    if (rx_.joinable()) rx_.join();
    ::close(fd_);
  }

  Status start() {
    auto t = spawn_os_thread("pn-ble-sim rx", [this] { rx_loop(); });
    if (!t) return std::unexpected(t.error());
    rx_ = std::move(*t);
    return {};
  }

  std::uint64_t address() const override { return address_; }
  void probe_adapter(std::function<void(ProbeAnswer)> a) override { request(MsgType::ProbeAdapter, std::move(a)); }
  void probe_peripheral(std::function<void(ProbeAnswer)> a) override {
    request(MsgType::ProbePeripheral, std::move(a));
  }
  void radio_state(std::function<void(bool)> a) override { request(MsgType::RadioState, std::move(a)); }
  void start_watcher(std::function<void(StackResult)> a) override { request(MsgType::StartWatcher, std::move(a)); }
  void stop_watcher(std::function<void(StackResult)> a) override { request(MsgType::StopWatcher, std::move(a)); }
  void create_server(std::function<void(StackResult)> a) override { request(MsgType::CreateServer, std::move(a)); }
  void release_server() override { post(Message{.type = MsgType::ReleaseServer}); }
  void start_advertising(std::vector<AdSection> sections, std::function<void(StartAdvertAnswer)> a) override {
    Message m{.type = MsgType::StartAdvertising};
    m.sections = std::move(sections);
    request(std::move(m), std::move(a));
  }
  void stop_advertising(std::function<void(StackResult)> a) override {
    request(MsgType::StopAdvertising, std::move(a));
  }
  void notify(const std::string& session, std::vector<std::uint8_t> value,
              std::function<void(GattStatus)> a) override {
    Message m{.type = MsgType::Notify};
    m.text = session;
    m.value = std::move(value);
    request(std::move(m), std::move(a));
  }
  void connect(std::uint64_t peripheral, std::function<void(ConnectAnswer)> a) override {
    request(Message{.type = MsgType::Connect, .addr = peripheral}, std::move(a));
  }
  void write(std::uint64_t peripheral, std::vector<std::uint8_t> value, std::function<void(GattStatus)> a) override {
    Message m{.type = MsgType::Write, .addr = peripheral};
    m.value = std::move(value);
    request(std::move(m), std::move(a));
  }
  void disconnect(std::uint64_t peripheral) override {
    post(Message{.type = MsgType::Disconnect, .addr = peripheral});
  }

 private:
  template <typename Cb>
  void request(MsgType t, Cb cb) {
    request(Message{.type = t}, std::move(cb));
  }
  // A request the broker cannot be told of is never answered: to the caller
  // the medium went silent, as a hung stack does.
  template <typename Cb>
  void request(Message m, Cb cb) {
    std::lock_guard g(mu_);
    m.id = ++next_id_;
    pending_.emplace(m.id, Pending{std::move(cb)});
    if (!out_->send(m)) pending_.erase(m.id);
  }
  void post(Message m) { (void)out_->send(m); }

  std::optional<Pending> take(std::uint32_t id) {
    std::lock_guard g(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return std::nullopt;
    Pending p = std::move(it->second);
    pending_.erase(it);
    return p;
  }

  template <typename Cb, typename V>
  void answer(std::uint32_t id, V v) {
    auto p = take(id);
    if (!p) return;
    if (auto* cb = std::get_if<Cb>(&*p)) (*cb)(std::move(v));
  }

  void dispatch(const Message& m) {
    using enum MsgType;
    switch (m.type) {
      case ProbeReply: return answer<std::function<void(ProbeAnswer)>>(m.id, ProbeAnswer{m.flag, m.text});
      case BoolReply: return answer<std::function<void(bool)>>(m.id, m.flag);
      case ResultReply:
        return answer<std::function<void(StackResult)>>(m.id, m.flag ? StackResult{m.text} : StackResult{});
      case AdvertReply:
        return answer<std::function<void(StartAdvertAnswer)>>(
            m.id, StartAdvertAnswer{m.flag ? StackResult{m.text} : StackResult{}, static_cast<AdvertStatus>(m.status)});
      case ConnectReply:
        return answer<std::function<void(ConnectAnswer)>>(
            m.id, ConnectAnswer{static_cast<ConnectAnswer::Outcome>(m.status >> 4),
                                static_cast<GattStatus>(m.status & 0x0F), m.num});
      case StatusReply: return answer<std::function<void(GattStatus)>>(m.id, static_cast<GattStatus>(m.status));
      case EvRadioState: return sink_.radio_state(m.flag);
      case EvAdvertisement: return sink_.advertisement(m.addr, m.rssi, m.sections);
      case EvWatcherStopped: return sink_.watcher_stopped(m.flag);
      case EvAdvertStatus: return sink_.advertisement_status(static_cast<AdvertStatus>(m.status));
      case EvNotification: return sink_.notification(m.addr, m.value);
      case EvConnectionLost: return sink_.connection_lost(m.addr);
      case EvSubscribers: return sink_.subscribers_changed(m.texts);
      case EvWriteRequested:
        return sink_.write_requested(m.text, m.num, m.value,
                                     WriteDeferral([out = std::weak_ptr<Outbox>(out_), id = m.id] {
                                       if (auto o = out.lock()) (void)o->send(Message{.type = MsgType::WriteDone, .id = id});
                                     }));
      default: return;
    }
  }

  void rx_loop() {
    std::uint8_t buf[8192];
    for (;;) {
      for (;;) {
        auto m = reader_.next();
        if (!m || !*m) {
          if (!m) return;  // a broken stream ends the stack's hearing
          break;
        }
        dispatch(**m);
      }
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      if (!reader_.feed({buf, static_cast<std::size_t>(n)})) return;
    }
  }

  const int fd_;
  const std::uint64_t address_;
  BleStackEvents& sink_;
  MessageReader reader_;  // the rx thread's alone once it runs
  std::mutex mu_;
  std::uint32_t next_id_ = 0;
  std::map<std::uint32_t, Pending> pending_;
  const std::shared_ptr<Outbox> out_;
  OsThread rx_;
};

}  // namespace

Result<std::unique_ptr<BleStack>> connect_socket_stack(const std::string& socket_path, BleStackEvents& sink,
                                                      std::chrono::milliseconds timeout) {
  auto fd = dial(socket_path);
  if (!fd) return std::unexpected(fd.error());
  MessageReader reader;
  if (!send_all(*fd, encode(Message{.type = MsgType::Attach}))) {
    ::close(*fd);
    return fail(ErrorKind::Transport, "ble medium closed the connection");
  }
  auto welcome = read_one(*fd, reader, Clock::now() + timeout);
  if (!welcome || welcome->type != MsgType::Welcome) {
    ::close(*fd);
    if (!welcome) return std::unexpected(welcome.error());
    return fail(ErrorKind::Protocol, "ble medium answered without a welcome");
  }
  auto stack = std::make_unique<SocketStack>(*fd, welcome->addr, sink, std::move(reader));
  if (auto started = stack->start(); !started) return std::unexpected(started.error());
  return std::unique_ptr<BleStack>(std::move(stack));
}

Result<std::string> send_ctl(const std::string& socket_path, const std::vector<std::string>& words,
                             std::chrono::milliseconds timeout) {
  auto fd = dial(socket_path);
  if (!fd) return std::unexpected(fd.error());
  Message m{.type = MsgType::Ctl};
  m.texts = words;
  MessageReader reader;
  Result<Message> reply = fail(ErrorKind::Transport, "ble medium closed the connection");
  if (send_all(*fd, encode(m))) reply = read_one(*fd, reader, Clock::now() + timeout);
  ::close(*fd);
  if (!reply) return std::unexpected(reply.error());
  if (reply->type != MsgType::CtlReply) return fail(ErrorKind::Protocol, "ble medium answered out of turn");
  if (!reply->flag) return fail(ErrorKind::InvalidArgument, reply->text);
  return reply->text;
}

}  // namespace pn::desktop::ble_medium

#include "ble_medium/broker.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "ble_medium/wire.hpp"

namespace pn::desktop::ble_medium {

namespace {

using namespace ble_radio;

struct Client;

// A stack's events, written to its connection.
struct ClientSink final : BleStackEvents {
  explicit ClientSink(Client& c) : client(c) {}
  void send(Message m);
  void radio_state(bool on) override { send(Message{.type = MsgType::EvRadioState, .flag = on}); }
  void advertisement(std::uint64_t a, std::int16_t rssi, std::vector<AdSection> s) override {
    Message m{.type = MsgType::EvAdvertisement, .addr = a, .rssi = rssi};
    m.sections = std::move(s);
    send(std::move(m));
  }
  void watcher_stopped(bool e) override { send(Message{.type = MsgType::EvWatcherStopped, .flag = e}); }
  void advertisement_status(AdvertStatus s) override {
    send(Message{.type = MsgType::EvAdvertStatus, .status = static_cast<std::uint8_t>(s)});
  }
  void notification(std::uint64_t p, std::vector<std::uint8_t> v) override {
    Message m{.type = MsgType::EvNotification, .addr = p};
    m.value = std::move(v);
    send(std::move(m));
  }
  void connection_lost(std::uint64_t p) override { send(Message{.type = MsgType::EvConnectionLost, .addr = p}); }
  void subscribers_changed(std::vector<std::string> s) override {
    Message m{.type = MsgType::EvSubscribers};
    m.texts = std::move(s);
    send(std::move(m));
  }
  void write_requested(std::string s, std::uint32_t pdu, std::vector<std::uint8_t> v, WriteDeferral done) override;
  Client& client;
};

struct Client {
  int fd = -1;
  MessageReader reader;
  std::vector<std::uint8_t> out;
  std::size_t out_off = 0;
  std::uint64_t address = 0;  // 0 until it attached
  bool closing = false;       // flush what is queued, then close
  bool dead = false;
  // The writes handed to this peripheral and not yet completed by it, by
  // the id it completes them with. Whatever is left when the client goes
  // completes as the map does.
  std::uint32_t next_write_ = 0;
  std::map<std::uint32_t, WriteDeferral> writes;
  ClientSink sink{*this};
  ~Client() {
    if (fd >= 0) ::close(fd);
  }
};

void ClientSink::send(Message m) {
  if (client.dead) return;
  auto bytes = encode(m);
  if (client.out.size() - client.out_off + bytes.size() > kMaxClientOutputBytes) {
    client.dead = true;  // it stopped reading
    return;
  }
  client.out.insert(client.out.end(), bytes.begin(), bytes.end());
}

void ClientSink::write_requested(std::string s, std::uint32_t pdu, std::vector<std::uint8_t> v, WriteDeferral done) {
  // A peripheral that lets its completions pile up loses the writes past
  // its cap, as a radio out of deferrals does.
  if (client.dead || client.writes.size() >= kMaxPendingWrites) return done.complete();
  const std::uint32_t id = ++client.next_write_;
  client.writes.emplace(id, std::move(done));
  Message m{.type = MsgType::EvWriteRequested, .id = id, .num = pdu};
  m.text = std::move(s);
  m.value = std::move(v);
  send(std::move(m));
}

class Broker {
 public:
  explicit Broker(int listen_fd) : listen_fd_(listen_fd), start_(std::chrono::steady_clock::now()) {}

  void run(const std::atomic<bool>& stop) {
    while (!stop.load()) {
      medium_.advance(clock_ms() - medium_.now_ms());
      flush_and_reap();
      std::vector<pollfd> fds;
      fds.push_back({listen_fd_, POLLIN, 0});
      std::vector<int> ids;
      for (auto& [id, c] : clients_) {
        short ev = POLLIN;
        if (c->out.size() > c->out_off) ev |= POLLOUT;
        fds.push_back({c->fd, ev, 0});
        ids.push_back(id);
      }
      int timeout = 1000;
      if (auto due = medium_.next_due()) {
        const auto now = clock_ms();
        timeout = *due <= now ? 0 : static_cast<int>(std::min<std::uint64_t>(*due - now, 1000));
      }
      const int n = ::poll(fds.data(), fds.size(), timeout);
      if (n < 0 && errno != EINTR) return;
      if (n <= 0) continue;
      if (fds[0].revents & POLLIN) accept_one();
      for (std::size_t i = 1; i < fds.size(); ++i) {
        auto it = clients_.find(ids[i - 1]);
        if (it == clients_.end()) continue;
        Client& c = *it->second;
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) read_from(c);
        if (!c.dead && (fds[i].revents & POLLOUT)) write_to(c);
      }
    }
  }

 private:
  std::uint64_t clock_ms() const {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - start_)
                                          .count());
  }

  void accept_one() {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    if (clients_.size() >= kMaxClients) {
      ::close(fd);
      return;
    }
    auto c = std::make_unique<Client>();
    c->fd = fd;
    clients_.emplace(next_id_++, std::move(c));
  }

  void read_from(Client& c) {
    std::uint8_t buf[8192];
    const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
      c.dead = true;
      return;
    }
    if (c.closing) return;
    if (auto fed = c.reader.feed({buf, static_cast<std::size_t>(n)}); !fed) {
      c.dead = true;
      return;
    }
    for (;;) {
      auto m = c.reader.next();
      if (!m) {
        c.dead = true;
        return;
      }
      if (!*m) return;
      handle(c, **m);
      if (c.dead || c.closing) return;
    }
  }

  void write_to(Client& c) {
    while (c.out.size() > c.out_off) {
      const ssize_t n = ::send(c.fd, c.out.data() + c.out_off, c.out.size() - c.out_off, MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      if (n <= 0) {
        c.dead = true;
        return;
      }
      c.out_off += static_cast<std::size_t>(n);
    }
    c.out.clear();
    c.out_off = 0;
  }

  void flush_and_reap() {
    for (auto it = clients_.begin(); it != clients_.end();) {
      Client& c = *it->second;
      if (!c.dead && c.out.size() > c.out_off) write_to(c);
      if (c.dead || (c.closing && c.out.size() == c.out_off)) {
        // Its links end first, failing their writes; what it still held
        // then completes into nothing.
        if (c.address) medium_.detach(c.address);
        it = clients_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void handle(Client& c, const Message& m) {
    using enum MsgType;
    if (c.address == 0) {
      if (m.type == Attach) {
        c.address = medium_.attach(&c.sink);
        apply_defaults(medium_, ctl_, c.address);
        c.sink.send(Message{.type = Welcome, .addr = c.address});
      } else if (m.type == Ctl) {
        auto r = run_ctl(medium_, ctl_, m.texts);
        Message reply{.type = CtlReply, .flag = r.has_value()};
        reply.text = r ? *r : r.error();
        c.sink.send(std::move(reply));
        c.closing = true;
      } else {
        c.dead = true;
      }
      return;
    }
    const std::uint64_t self = c.address;
    const std::uint32_t id = m.id;
    ClientSink* sink = &c.sink;  // lives as long as `self` is attached: the medium drops the rest
    auto result = [sink, id](StackResult r) {
      Message x{.type = ResultReply, .id = id, .flag = r.has_value()};
      x.text = r.value_or("");
      sink->send(std::move(x));
    };
    auto probe = [sink, id](ProbeAnswer p) {
      Message x{.type = ProbeReply, .id = id, .flag = p.yes};
      x.text = p.reason;
      sink->send(std::move(x));
    };
    auto status = [sink, id](GattStatus s) {
      sink->send(Message{.type = StatusReply, .id = id, .status = static_cast<std::uint8_t>(s)});
    };
    switch (m.type) {
      case ProbeAdapter: return medium_.probe_adapter(self, probe);
      case ProbePeripheral: return medium_.probe_peripheral(self, probe);
      case RadioState:
        return medium_.radio_state(self, [sink, id](bool on) {
          sink->send(Message{.type = BoolReply, .id = id, .flag = on});
        });
      case StartWatcher: return medium_.start_watcher(self, result);
      case StopWatcher: return medium_.stop_watcher(self, result);
      case CreateServer: return medium_.create_server(self, result);
      case ReleaseServer: return medium_.release_server(self);
      case StartAdvertising:
        return medium_.start_advertising(self, m.sections, [sink, id](StartAdvertAnswer a) {
          Message x{.type = AdvertReply, .id = id, .flag = a.error.has_value(),
                    .status = static_cast<std::uint8_t>(a.status)};
          x.text = a.error.value_or("");
          sink->send(std::move(x));
        });
      case StopAdvertising: return medium_.stop_advertising(self, result);
      case Notify: return medium_.notify(self, m.text, m.value, status);
      case Connect:
        return medium_.connect(self, m.addr, [sink, id](ConnectAnswer a) {
          sink->send(Message{.type = ConnectReply, .id = id,
                             .status = static_cast<std::uint8_t>((static_cast<unsigned>(a.outcome) << 4) |
                                                                 static_cast<unsigned>(a.status)),
                             .num = a.max_pdu});
        });
      case Write: return medium_.write(self, m.addr, m.value, status);
      case WriteDone:
        // An id it does not hold (one completed already) is passed over.
        if (auto w = c.writes.find(m.id); w != c.writes.end()) {
          WriteDeferral done = std::move(w->second);
          c.writes.erase(w);
          done.complete();
        }
        return;
      case Disconnect: return medium_.disconnect(self, m.addr);
      default: c.dead = true; return;  // a broker's message, or a second attach
    }
  }

  const int listen_fd_;
  const std::chrono::steady_clock::time_point start_;
  Medium medium_;
  CtlState ctl_;
  int next_id_ = 1;
  std::map<int, std::unique_ptr<Client>> clients_;
};

}  // namespace

Status run_broker(const std::string& socket_path, const std::atomic<bool>& stop) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (socket_path.empty() || socket_path.size() >= sizeof(sa.sun_path))
    return fail(ErrorKind::InvalidArgument, fmt::format("pn-ble-sim: socket path unusable: {}", socket_path));
  std::memcpy(sa.sun_path, socket_path.data(), socket_path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(ErrorKind::Io, fmt::format("pn-ble-sim: socket: {}", std::strerror(errno)));
  // Only the owner may reach the medium, from the first moment the path exists.
  const mode_t old = ::umask(0177);
  const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  const int bind_errno = errno;
  ::umask(old);
  if (bound != 0) {
    ::close(fd);
    return fail(ErrorKind::Io, fmt::format("pn-ble-sim: bind {}: {}", socket_path, std::strerror(bind_errno)));
  }
  if (::chmod(socket_path.c_str(), 0600) != 0 || ::listen(fd, 16) != 0) {
    const int e = errno;
    ::close(fd);
    ::unlink(socket_path.c_str());
    return fail(ErrorKind::Io, fmt::format("pn-ble-sim: listen {}: {}", socket_path, std::strerror(e)));
  }
  {
    Broker broker(fd);
    broker.run(stop);
  }
  ::close(fd);
  ::unlink(socket_path.c_str());
  return {};
}

}  // namespace pn::desktop::ble_medium

/*
 * Carries the calls of a BLE stack over a Unix stream socket as framed messages, and turns the
 * replies and events that come back into callbacks and sink calls. A request stores its callback
 * under a fresh id and sends; the reader thread decodes the reply, takes the callback out by that
 * id and runs it with no lock held. `mu_` guards the state shared between callers and reader,
 * while the Outbox has a mutex of its own, so a write can be completed without the stack. When the
 * connection ends, the reader refuses what is pending, reports the radio down and joins again with
 * growing waits. Control commands use the same framing for a single exchange on a connection of
 * their own.
 */
#include "ble_medium/socket_stack.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "ble_medium/wire.hpp"
#include "platform/thread/os_thread.hpp"

namespace pn::desktop::ble_medium {

namespace {

using namespace ble_radio;
using Clock = std::chrono::steady_clock;

// On success the caller owns the descriptor and has to close it.
Result<int> dial(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The `>=` keeps one byte of the zeroed `sun_path` free as the terminator: with a 108-byte
  // array, 107 bytes is the longest path taken.
  if (path.empty() || path.size() >= sizeof(sa.sun_path))
    return fail(ErrorKind::InvalidArgument, fmt::format("ble medium socket path unusable: {}", path));
  std::memcpy(sa.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(ErrorKind::Transport, fmt::format("ble medium socket: {}", std::strerror(errno)));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    // Saved first, because close() may overwrite errno before the message is built.
    const int e = errno;
    ::close(fd);
    return fail(ErrorKind::Transport, fmt::format("cannot reach the ble medium at {}: {}", path, std::strerror(e)));
  }
  return fd;
}

// A stream socket may take only part of the buffer, so this goes on from `off` until all of it is
// sent. MSG_NOSIGNAL turns a closed peer into a false return instead of a SIGPIPE that would end
// the process.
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
  // The reader is asked before the clock, so a message that is already buffered is returned even
  // when the deadline has just passed.
  for (;;) {
    auto m = reader.next();
    if (!m) return fail(ErrorKind::Protocol, fmt::format("ble medium: {}", m.error()));
    if (*m) return std::move(**m);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return fail(ErrorKind::Transport, "ble medium did not answer in time");
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, and the deadline check above ends the
    // loop.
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

// The sending half of one connection. A write's deferral may outlive the
// connection, so it holds this weakly and sends nothing once it is closed.
struct Outbox {
  // The mutex keeps messages from different threads whole on the stream. request() takes it while
  // holding `mu_`, so nothing that holds it may go on to take `mu_`.
  explicit Outbox(int f) : fd(f) {}
  std::mutex mu;
  const int fd;
  bool open = true;
  bool send(const Message& m) {
    std::lock_guard g(mu);
    return open && send_all(fd, encode(m));
  }
  // Only marks the sending half shut; the descriptor belongs to the stack, which closes it later.
  // Once this returns, no send touches `fd`, so the number may be reused by another socket.
  void close() {
    std::lock_guard g(mu);
    open = false;
  }
};

constexpr std::string_view kMediumLost = "the ble medium is gone";
// The waits between attempts to join the medium again: doubling, capped.
constexpr std::chrono::milliseconds kRejoinFirst{250};
// The waits run 250, 500, 1000, 2000, 4000 ms and then stay at 4000.
constexpr std::chrono::milliseconds kRejoinCap{4000};
// Bounds the wait for the welcome on a rejoin; the first join uses its caller's timeout instead.
constexpr std::chrono::milliseconds kWelcomeWait{2000};

// The answer a request gets when the medium cannot hear it, so no caller
// waits for a broker that is not there.
std::function<void()> refusal(Pending p) {
  // The callback moves into the returned function, which is meant to be run once, later and
  // without `mu_`. The type held in the variant decides which failure value fits.
  return [p = std::move(p)]() mutable {
    std::visit(
        [](auto& cb) {
          using F = std::decay_t<decltype(cb)>;
          if constexpr (std::is_same_v<F, std::function<void(ProbeAnswer)>>) cb(ProbeAnswer{false, std::string(kMediumLost)});
          else if constexpr (std::is_same_v<F, std::function<void(bool)>>) cb(false);
          else if constexpr (std::is_same_v<F, std::function<void(StackResult)>>) cb(StackResult{std::string(kMediumLost)});
          else if constexpr (std::is_same_v<F, std::function<void(StartAdvertAnswer)>>)
            cb(StartAdvertAnswer{StackResult{std::string(kMediumLost)}, AdvertStatus::Aborted});
          else if constexpr (std::is_same_v<F, std::function<void(ConnectAnswer)>>) cb(ConnectAnswer{});
          else cb(GattStatus::Unreachable);
        },
        p);
  };
}

// The reader travels with its socket, because bytes that followed the welcome may already be in
// it. Nothing here closes `fd`: whoever takes the struct takes that duty too.
struct Joined {
  int fd = -1;
  std::uint64_t address = 0;
  MessageReader reader;
};

// Attach has to be the first message sent, and the reply must be a Welcome carrying the stack's
// address. `timeout` covers the wait for that reply, not the dial, and each failure after the dial
// closes the socket.
Result<Joined> join(const std::string& path, std::chrono::milliseconds timeout) {
  auto fd = dial(path);
  if (!fd) return std::unexpected(fd.error());
  Joined j;
  j.fd = *fd;
  if (!send_all(j.fd, encode(Message{.type = MsgType::Attach}))) {
    ::close(j.fd);
    return fail(ErrorKind::Transport, "ble medium closed the connection");
  }
  auto welcome = read_one(j.fd, j.reader, Clock::now() + timeout);
  if (!welcome || welcome->type != MsgType::Welcome) {
    ::close(j.fd);
    if (!welcome) return std::unexpected(welcome.error());
    return fail(ErrorKind::Protocol, "ble medium answered without a welcome");
  }
  j.address = welcome->addr;
  return j;
}

// The medium's loss is the radio's power going off: every link ends and the
// core hears the radio down. The stack then joins the medium again, waiting
// longer after each failed attempt, and the radio comes back on once it has.
class SocketStack final : public BleStack {
 public:
  // Takes over the joined descriptor and any bytes its reader still holds.
  SocketStack(std::string path, Joined joined, BleStackEvents& sink)
      : path_(std::move(path)), fd_(joined.fd), address_(joined.address), sink_(sink),
        reader_(std::move(joined.reader)), out_(std::make_shared<Outbox>(joined.fd)) {}
  // Joins the thread that runs the callbacks, so it must not be run from inside one. Requests
  // still pending at this point are dropped without an answer.
  ~SocketStack() override {
    {
      // Setting the flag under `mu_` means rejoin() cannot miss it between its check and its wait.
      // The shutdown ends a blocked poll or recv in serve().
      std::lock_guard g(mu_);
      stopping_ = true;
      out_->close();
      if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    }
    wake_.notify_all();
    if (rx_.joinable()) rx_.join();
    // Closed only after the join, since until then the reader may still be using the number.
    if (fd_ >= 0) ::close(fd_);
  }

  // Kept apart from the constructor because spawning can fail. The thread holds `this`, so the
  // object must already be where it will stay.
  Status start() {
    auto t = spawn_os_thread("pn-ble-sim rx", [this] { rx_loop(); });
    if (!t) return std::unexpected(t.error());
    rx_ = std::move(*t);
    return {};
  }

  // Atomic because the reader replaces it on a rejoin; callers should not assume the address
  // outlives a connection.
  std::uint64_t address() const override { return address_.load(); }
  void probe_adapter(std::function<void(ProbeAnswer)> a) override { request(MsgType::ProbeAdapter, std::move(a)); }
  void probe_peripheral(std::function<void(ProbeAnswer)> a) override {
    request(MsgType::ProbePeripheral, std::move(a));
  }
  void radio_state(std::function<void(bool)> a) override { request(MsgType::RadioState, std::move(a)); }
  void start_watcher(std::function<void(StackResult)> a) override { request(MsgType::StartWatcher, std::move(a)); }
  void stop_watcher(std::function<void(StackResult)> a) override { request(MsgType::StopWatcher, std::move(a)); }
  void create_server(std::function<void(StackResult)> a) override { request(MsgType::CreateServer, std::move(a)); }
  // Has no id and no callback, so when the connection is down the message is simply dropped.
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
  // A request the medium cannot be told of is refused, on the reader's
  // thread (never inside the call); the reader notices the loss itself.
  template <typename Cb>
  void request(Message m, Cb cb) {
    {
      std::lock_guard g(mu_);
      // Ids start at 1 and keep counting across rejoins, so a new connection does not begin again
      // with ids used on the old one.
      m.id = ++next_id_;
      if (joined_) {
        // Stored before sending, as the reply may arrive at once. take() needs `mu_` as well, so
        // the reader cannot look for the entry until this block ends.
        pending_.emplace(m.id, Pending{std::move(cb)});
        if (out_->send(m)) return;
        // The entry is still there, because `mu_` has been held since it was stored. Moving it out
        // of `pending_` keeps the loss path in rx_loop() from answering the same callback a second
        // time.
        auto it = pending_.find(m.id);
        refusals_.push_back(refusal(std::move(it->second)));
        pending_.erase(it);
      } else {
        refusals_.push_back(refusal(Pending{std::move(cb)}));
      }
    }
    // Wakes the reader if it is waiting in rejoin(). In serve() it sits in poll instead, and finds
    // the refusal within about 100 ms.
    wake_.notify_all();
  }
  void post(Message m) {
    std::shared_ptr<Outbox> out;
    {
      // The pointer is copied so that a slow send does not hold `mu_`; the copy keeps the Outbox
      // alive if a rejoin replaces it meanwhile.
      std::lock_guard g(mu_);
      out = out_;
    }
    (void)out->send(m);
  }

  // Removes the callback under the lock and hands it out, so it runs at most once and may itself
  // make new requests, which lock `mu_`.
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
    // A reply whose id is not pending is ignored.
    if (!p) return;
    if (auto* cb = std::get_if<Cb>(&*p)) (*cb)(std::move(v));
  }

  // Runs on the reader thread without `mu_`, so the sink and the callbacks may call back into the
  // stack.
  void dispatch(const Message& m, const std::shared_ptr<Outbox>& out) {
    using enum MsgType;
    switch (m.type) {
      case ProbeReply: return answer<std::function<void(ProbeAnswer)>>(m.id, ProbeAnswer{m.flag, m.text});
      case BoolReply: return answer<std::function<void(bool)>>(m.id, m.flag);
      case ResultReply:
        // A set flag means failure, with the reason in `text`; a default StackResult stands for
        // success.
        return answer<std::function<void(StackResult)>>(m.id, m.flag ? StackResult{m.text} : StackResult{});
      case AdvertReply:
        return answer<std::function<void(StartAdvertAnswer)>>(
            m.id, StartAdvertAnswer{m.flag ? StackResult{m.text} : StackResult{}, static_cast<AdvertStatus>(m.status)});
      case ConnectReply:
        // The status byte packs two values: 0x21 gives outcome 2 and GATT status 1.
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
        // This id was chosen by the medium and only goes back in WriteDone; it has nothing to do
        // with `pending_`. Being tied to this connection's Outbox, a completion that comes after a
        // loss is not sent on the next connection, where the id would mean nothing.
        return sink_.write_requested(m.text, m.num, m.value,
                                     WriteDeferral([out = std::weak_ptr<Outbox>(out), id = m.id] {
                                       if (auto o = out.lock()) (void)o->send(Message{.type = MsgType::WriteDone, .id = id});
                                     }));
      default: return;
    }
  }

  // The list is swapped out first, so a callback that causes another refusal adds to a fresh list,
  // left for the next run.
  void run_refusals() {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard g(mu_);
      due = std::exchange(refusals_, {});
    }
    for (auto& f : due) f();
  }

  // Serves one connection until the medium closes it or the stack stops.
  void serve(int fd, const std::shared_ptr<Outbox>& out) {
    std::uint8_t buf[8192];
    for (;;) {
      // Drains whole messages before polling: the reader may hold some from the join, and poll
      // would not report bytes that have already been read.
      for (;;) {
        auto m = reader_.next();
        if (!m) return;  // a broken stream ends this connection
        if (!*m) break;
        dispatch(**m, out);
      }
      run_refusals();
      pollfd p{fd, POLLIN, 0};
      // The 100 ms limit lets queued refusals run even when the medium sends nothing.
      const int ready = ::poll(&p, 1, 100);
      if (ready < 0 && errno != EINTR) return;
      if (ready <= 0) continue;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      if (!reader_.feed({buf, static_cast<std::size_t>(n)})) return;
    }
  }

  void rx_loop() {
    for (;;) {
      int fd = -1;
      std::shared_ptr<Outbox> out;
      {
        std::lock_guard g(mu_);
        fd = fd_;
        out = out_;
      }
      serve(fd, out);
      std::vector<std::function<void()>> due;
      {
        std::lock_guard g(mu_);
        // On a stop nothing more is reported: the callbacks and the sink are left alone.
        if (stopping_) return;
        // Cleared in the same locked step that empties `pending_`, so a request made from now on
        // goes to `refusals_` and cannot be left in the table without an answer.
        joined_ = false;
        out_->close();
        for (auto& [id, p] : pending_) due.push_back(refusal(std::move(p)));
        pending_.clear();
      }
      // Outstanding requests fail before the sink hears that the radio is down.
      for (auto& f : due) f();
      std::fputs("[pellun/ble] the Bluetooth medium went away \u2014 the radio is down until it can be joined again\n",
                 stderr);
      sink_.radio_state(false);
      if (!rejoin()) return;
      std::fputs("[pellun/ble] joined the Bluetooth medium again\n", stderr);
      sink_.radio_state(true);
    }
  }

  // False once the stack stops.
  bool rejoin() {
    auto wait = kRejoinFirst;
    for (;;) {
      {
        std::unique_lock g(mu_);
        // Fixed once per attempt, so wake-ups for refusals do not lengthen the wait.
        const auto until = Clock::now() + wait;
        while (!stopping_ && Clock::now() < until) {
          if (!refusals_.empty()) {
            // The callbacks may call request(), which locks `mu_`, so it has to be released here.
            g.unlock();
            run_refusals();
            g.lock();
            continue;
          }
          wake_.wait_until(g, until);
        }
        if (stopping_) return false;
      }
      // Clears what has gathered before join(), which can block this thread for the whole welcome
      // wait.
      run_refusals();
      auto joined = join(path_, kWelcomeWait);
      if (joined) {
        std::lock_guard g(mu_);
        // A stop during join() shut down only the old descriptor, so the new one has to be closed
        // here.
        if (stopping_) {
          ::close(joined->fd);
          return false;
        }
        ::close(fd_);
        fd_ = joined->fd;
        address_.store(joined->address);
        reader_ = std::move(joined->reader);
        // A new Outbox rather than the old one reopened: deferrals from the lost connection point
        // at the old one and stay silent.
        out_ = std::make_shared<Outbox>(fd_);
        joined_ = true;
        return true;
      }
      wait = std::min(wait * 2, kRejoinCap);
    }
  }

  const std::string path_;
  int fd_;  // under mu_; the reader's own while it serves
  std::atomic<std::uint64_t> address_;
  // Must outlive the stack, as the reader calls it until the destructor has joined the thread.
  BleStackEvents& sink_;
  MessageReader reader_;  // the rx thread's alone once it runs
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  // Starts true because the constructor is given a socket that has already been welcomed.
  bool joined_ = true;
  std::uint32_t next_id_ = 0;
  std::map<std::uint32_t, Pending> pending_;
  // Answers waiting for the reader thread, from requests that could not be sent.
  std::vector<std::function<void()>> refusals_;
  std::shared_ptr<Outbox> out_;
  OsThread rx_;
};

}  // namespace

// The first join runs on the caller's thread and is tried once; only a connection lost later is
// retried.
Result<std::unique_ptr<BleStack>> connect_socket_stack(const std::string& socket_path, BleStackEvents& sink,
                                                      std::chrono::milliseconds timeout) {
  auto joined = join(socket_path, timeout);
  if (!joined) return std::unexpected(joined.error());
  auto stack = std::make_unique<SocketStack>(socket_path, std::move(*joined), sink);
  // On failure the stack's destructor closes the socket.
  if (auto started = stack->start(); !started) return std::unexpected(started.error());
  return std::unique_ptr<BleStack>(std::move(stack));
}

// Sends Ctl without an Attach, so it does not ask for a stack on the medium.
Result<std::string> send_ctl(const std::string& socket_path, const std::vector<std::string>& words,
                             std::chrono::milliseconds timeout) {
  auto fd = dial(socket_path);
  if (!fd) return std::unexpected(fd.error());
  Message m{.type = MsgType::Ctl};
  m.texts = words;
  MessageReader reader;
  // Starts out as the send failure, so both outcomes pass through the single close below.
  Result<Message> reply = fail(ErrorKind::Transport, "ble medium closed the connection");
  if (send_all(*fd, encode(m))) reply = read_one(*fd, reader, Clock::now() + timeout);
  ::close(*fd);
  if (!reply) return std::unexpected(reply.error());
  if (reply->type != MsgType::CtlReply) return fail(ErrorKind::Protocol, "ble medium answered out of turn");
  // Here a set flag means accepted, the reverse of ResultReply.
  if (!reply->flag) return fail(ErrorKind::InvalidArgument, reply->text);
  return reply->text;
}

}  // namespace pn::desktop::ble_medium

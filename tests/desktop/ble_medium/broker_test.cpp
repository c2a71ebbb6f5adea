/*
 * Runs a broker on its own thread, with its Unix socket in a temporary directory, and drives it
 * from three sides: stacks joined over the socket, control commands, and raw sockets that send
 * hand-made bytes. Answers and events come back on other threads, so small recorders store them
 * under a mutex and wake the test, which waits with a limit. A link is built in a fixed order: the
 * peripheral creates its server, the central connects to its address, then writes or notifications
 * flow. The later tests push past the broker's limits and check that the other stacks still work.
 */
#include "ble_medium/broker.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "ble_medium/socket_stack.hpp"
#include "ble_medium/wire.hpp"
#include "support/temp_dir.hpp"

#include <nlohmann/json.hpp>

namespace pn::desktop::ble_medium {
namespace {

using namespace std::chrono_literals;
using ble_radio::BleStack;

// Events arrive on each stack's reader thread.
struct Events final : BleStackEvents {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<AdSection>> adverts;
  std::vector<std::vector<std::uint8_t>> writes;
  std::vector<std::uint64_t> lost;
  std::vector<std::vector<std::string>> subscribers;
  bool hold = false;  // keep each write's deferral instead of dropping it (which completes it)
  std::vector<ble_radio::WriteDeferral> held;

  // The predicate runs with `mu` held, so it may read the vectors but must not lock `mu` itself.
  // The result is the predicate's last value, false when 5 s pass without it holding.
  template <typename P>
  bool wait(P pred) {
    std::unique_lock g(mu);
    return cv.wait_for(g, 5s, pred);
  }
  void radio_state(bool) override {}
  void advertisement(std::uint64_t, std::int16_t, std::vector<AdSection> s) override {
    std::lock_guard g(mu);
    adverts.push_back(std::move(s));
    cv.notify_all();
  }
  void watcher_stopped(bool) override {}
  void advertisement_status(AdvertStatus) override {}
  void notification(std::uint64_t, std::vector<std::uint8_t>) override {}
  void connection_lost(std::uint64_t p) override {
    std::lock_guard g(mu);
    lost.push_back(p);
    cv.notify_all();
  }
  void subscribers_changed(std::vector<std::string> s) override {
    std::lock_guard g(mu);
    subscribers.push_back(std::move(s));
    cv.notify_all();
  }
  void write_requested(std::string, std::uint32_t, std::vector<std::uint8_t> v,
                       ble_radio::WriteDeferral done) override {
    std::lock_guard g(mu);
    // Recorded whether or not the deferral is kept, so `writes` counts what was delivered, not
    // what was completed.
    writes.push_back(std::move(v));
    if (hold) held.push_back(std::move(done));
    cv.notify_all();
  }
  // Completes the held deferral `i` outside the lock, as the radio would.
  void complete(std::size_t i) {
    ble_radio::WriteDeferral d;
    {
      std::lock_guard g(mu);
      // Copied, not taken out: `held` never shrinks, so after complete(0) the next write's
      // deferral is at index 1. An index past the end throws.
      d = held.at(i);
    }
    d.complete();
  }
};

// A slot for one callback's answer. The callback keeps a pointer to this object, so the object
// must outlive the call it was handed to.
template <typename T>
struct Answer {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;
  std::function<void(T)> cb() {
    return [this](T v) {
      std::lock_guard g(mu);
      value = std::move(v);
      cv.notify_all();
    };
  }
  // Leaves the value in place, so asking again returns the same answer at once. Empty when the
  // limit passes first.
  std::optional<T> get(std::chrono::milliseconds limit = 5s) {
    std::unique_lock g(mu);
    cv.wait_for(g, limit, [&] { return value.has_value(); });
    return value;
  }
};

struct BrokerTest : ::testing::Test {
  test::TempDir dir;
  std::string path = (dir / "medium.sock").string();
  std::atomic<bool> stop{false};
  std::thread broker;

  void SetUp() override {
    // An ASSERT here ends only the thread's function. A broker that fails to start shows up in
    // SetUp as a path that never appears, after about 2 s.
    broker = std::thread([this] { ASSERT_TRUE(run_broker(path, stop)); });
    for (int i = 0; i < 200 && !std::filesystem::exists(path); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(std::filesystem::exists(path));
  }
  // The test body's stacks are already destroyed at this point. The join must come before the
  // members go, since the thread uses `path` and `stop` by reference.
  void TearDown() override {
    stop = true;
    broker.join();
  }
  // Failure is reported but not fatal and gives null, so callers assert on the result. Declare the
  // Events before the stack, so that it is destroyed after the stack that reports to it.
  std::unique_ptr<BleStack> join(Events& e) {
    auto s = connect_socket_stack(path, e, 3s);
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    return s ? std::move(*s) : nullptr;
  }
  // A bare connection that has sent nothing. The caller closes the descriptor.
  int raw_client() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // `sa` starts zeroed, so the path stays terminated as long as it is shorter than sun_path.
    std::memcpy(sa.sun_path, path.data(), path.size());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    return fd;
  }
};

TEST_F(BrokerTest, TheSocketIsTheOwnersAloneAndAnExistingPathIsRefused) {
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  // Stop is set beforehand, so a second broker that did get the socket would not keep the test
  // waiting.
  std::atomic<bool> stop_now{true};
  auto second = run_broker(path, stop_now);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message().find("bind"), std::string::npos);
}

TEST_F(BrokerTest, TwoStacksAdvertiseDialAndWriteThroughTheBroker) {
  Events ea, eb;
  auto a = join(ea);
  auto b = join(eb);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->address(), b->address());

  Answer<StackResult> server;
  a->create_server(server.cb());
  const auto built = server.get();
  ASSERT_TRUE(built);
  // Two layers: the optional says that an answer came in time, the result inside it tests false
  // when the server was created.
  EXPECT_FALSE(*built);
  AdSection beacon{0x21, std::vector<std::uint8_t>(25, 0x5A)};
  Answer<StartAdvertAnswer> adv;
  a->start_advertising({beacon}, adv.cb());
  ASSERT_TRUE(adv.get());
  EXPECT_EQ(adv.get()->status, AdvertStatus::Started);
  Answer<StackResult> watch;
  b->start_watcher(watch.cb());
  ASSERT_TRUE(watch.get());
  ASSERT_TRUE(eb.wait([&] { return !eb.adverts.empty(); }));
  EXPECT_EQ(eb.adverts[0], std::vector<AdSection>{beacon});

  Answer<ConnectAnswer> linked;
  b->connect(a->address(), linked.cb());
  ASSERT_TRUE(linked.get());
  EXPECT_EQ(linked.get()->outcome, ConnectAnswer::Outcome::Linked);
  // Sent without waiting for the answers. Each value carries its own index, so a lost, repeated or
  // reordered write shows in the comparison below.
  for (std::uint8_t i = 0; i < 50; ++i) b->write(a->address(), {i, i}, [](GattStatus) {});
  ASSERT_TRUE(ea.wait([&] { return ea.writes.size() == 50; }));
  for (std::uint8_t i = 0; i < 50; ++i) EXPECT_EQ(ea.writes[i], (std::vector<std::uint8_t>{i, i}));

  // A control command reaches the same medium.
  const auto a_text = [&] {
    // The listing spells addresses in upper case. The cast matters because toupper is undefined
    // for negative char values.
    std::string s = address_text(a->address());
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }();
  auto listed = send_ctl(path, {"list"}, 3s);
  ASSERT_TRUE(listed);
  EXPECT_NE(listed->find(a_text), std::string::npos);
  ASSERT_TRUE(send_ctl(path, {"power", a_text, "off"}, 3s));
  ASSERT_TRUE(eb.wait([&] { return eb.lost.size() == 1; }));
  EXPECT_EQ(eb.lost[0], a->address());
  auto refused = send_ctl(path, {"power", a_text, "sideways"}, 3s);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("commands:"), std::string::npos);
}

TEST_F(BrokerTest, AHostileClientIsCutOffAloneWhileAStackWorks) {
  Events ea, eb;
  auto a = join(ea);
  auto b = join(eb);
  ASSERT_TRUE(a && b);
  Answer<StackResult> server;
  a->create_server(server.cb());
  ASSERT_TRUE(server.get());
  Answer<ConnectAnswer> linked;
  b->connect(a->address(), linked.cb());
  ASSERT_TRUE(linked.get());

  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  // A frame is a four-byte big-endian length, then that many bytes beginning with the type. The
  // last case announces 5 bytes: type 16 and the four-byte number 1. The first announces
  // 0x00100001, or 1,048,577 bytes.
  const std::vector<Case> cases = {
      {"length past the bound", {0x00, 0x10, 0x00, 0x01, 0x01}},
      {"zero length", {0, 0, 0, 0}},
      {"unknown type", {0, 0, 0, 1, 0xEE}},
      {"broker's own message", {0, 0, 0, 9, 64, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"text past its field", {0, 0, 0, 4, 2, 1, 0xFF, 0xFF}},
      {"a write completion before attaching", {0, 0, 0, 5, 16, 0, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    const int fd = raw_client();
    // MSG_NOSIGNAL turns a write to a closed socket into an error instead of a SIGPIPE that would
    // end the test process.
    ASSERT_EQ(::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.bytes.size()));
    std::uint8_t buf[64];
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Zero means the peer closed. A broker that merely ignored the frame would run into the 5 s
    // receive timeout and give -1, and an answer would give a positive count.
    EXPECT_EQ(::recv(fd, buf, sizeof buf, 0), 0) << c.name;  // closed, no answer
    ::close(fd);
  }
  // Silent clients up to the cap: the broker takes no more, the stacks go on.
  std::vector<int> silent;
  // With both stacks joined this is more than kMaxClients connections. connect() returns once the
  // kernel has queued the connection, so it does not need the broker to accept it.
  for (std::size_t i = 0; i < kMaxClients; ++i) silent.push_back(raw_client());
  Answer<GattStatus> wrote;
  b->write(a->address(), {42}, wrote.cb());
  EXPECT_EQ(wrote.get(), GattStatus::Success);
  ASSERT_TRUE(ea.wait([&] { return ea.writes.size() == 1; }));
  for (int fd : silent) ::close(fd);
  // A new stack gets in once they are gone.
  Events ec;
  std::unique_ptr<BleStack> c;
  // The broker notices the closed sockets in its own time, hence the retries.
  for (int i = 0; i < 50 && !c; ++i) {
    auto s = connect_socket_stack(path, ec, 200ms);
    if (s) c = std::move(*s);
  }
  EXPECT_TRUE(c);
}

TEST_F(BrokerTest, AStackThatStopsReadingIsCutOffAtItsOutputCap) {
  Events eb;
  auto b = join(eb);
  ASSERT_TRUE(b);
  Answer<StackResult> server;
  b->create_server(server.cb());
  ASSERT_TRUE(server.get());
  // A central that attaches, dials B and then reads nothing.
  const int fd = raw_client();
  for (const auto& m :
       {Message{.type = MsgType::Attach}, Message{.type = MsgType::Connect, .id = 1, .addr = b->address()}}) {
    const auto bytes = encode(m);
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  // The raw central never reads, so it cannot learn its own address. The listing gives it away as
  // the one stack with a central link.
  std::optional<std::uint64_t> silent;
  for (int i = 0; i < 100 && !silent; ++i) {
    std::this_thread::sleep_for(20ms);
    auto listed = send_ctl(path, {"list"}, 3s);
    ASSERT_TRUE(listed);
    for (const auto& st : nlohmann::json::parse(*listed)) {
      if (st["central_links"].empty()) continue;
      std::string hex = st["address"].get<std::string>();
      // Without colons the text parses as one hex number: 00:00:00:00:01:0A becomes 0x10A, which
      // is 266.
      std::erase(hex, ':');
      silent = std::stoull(hex, nullptr, 16);
    }
  }
  ASSERT_TRUE(silent);
  // Far more than the cap of notifications toward it; it is cut off alone,
  // and B sees its subscriber go.
  const std::string session = session_text(b->address(), *silent);
  const std::vector<std::uint8_t> value(200, 0x77);
  // The first report comes with the subscription and the last, empty one with its end. This form
  // is for wait(), which already holds the mutex; the loop needs the locking form below.
  const auto gone = [&] { return eb.subscribers.size() >= 2 && eb.subscribers.back().empty(); };
  const auto gone_locked = [&] {
    std::lock_guard g(eb.mu);
    return gone();
  };
  // The values alone add up to about twice the cap, which leaves room for what the kernel's socket
  // buffers swallow before the broker has to queue.
  for (std::size_t i = 0; i < 2 * kMaxClientOutputBytes / value.size() && !gone_locked(); ++i)
    b->notify(session, value, [](GattStatus) {});
  EXPECT_TRUE(eb.wait(gone));
  auto listed = send_ctl(path, {"list"}, 3s);
  ASSERT_TRUE(listed);
  // Only B is left in the listing.
  EXPECT_EQ(nlohmann::json::parse(*listed).size(), 1U);
  ::close(fd);
}

// Answers to one central's writes, in the order they came.
struct Statuses {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<GattStatus> got;
  std::function<void(GattStatus)> cb() {
    return [this](GattStatus s) {
      std::lock_guard g(mu);
      got.push_back(s);
      cv.notify_all();
    };
  }
  // `got` is never cleared, so the counts passed here are running totals over the whole test.
  bool wait_count(std::size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock g(mu);
    return cv.wait_for(g, limit, [&] { return got.size() >= n; });
  }
  std::size_t count(GattStatus s) {
    std::lock_guard g(mu);
    return static_cast<std::size_t>(std::count(got.begin(), got.end(), s));
  }
};

// Across the broker a central's write waits for its peripheral's completion;
// the completions a peripheral may owe are bounded, and those it still owes
// when it goes fail, so no central waits for ever.
TEST_F(BrokerTest, AWriteWaitsForItsPeripheralsCompletionWhichIsBoundedAndEndsWithIt) {
  Events ea, eb;
  auto a = join(ea);
  auto b = join(eb);
  ASSERT_TRUE(a && b);
  Answer<StackResult> server;
  a->create_server(server.cb());
  ASSERT_TRUE(server.get());
  Answer<ConnectAnswer> linked;
  b->connect(a->address(), linked.cb());
  ASSERT_TRUE(linked.get());
  ea.hold = true;

  Statuses st;
  b->write(a->address(), {1}, st.cb());
  ASSERT_TRUE(ea.wait([&] { return ea.held.size() == 1; }));
  EXPECT_FALSE(st.wait_count(1, 300ms));
  ea.complete(0);
  ASSERT_TRUE(st.wait_count(1));
  EXPECT_EQ(st.count(GattStatus::Success), 1U);

  // Past the bound a write is answered at once and its frame never delivered.
  for (std::size_t i = 0; i < kMaxPendingWrites + 10; ++i) b->write(a->address(), {2}, st.cb());
  // One deferral already completed plus a full set still owed.
  ASSERT_TRUE(ea.wait([&] { return ea.held.size() == 1 + kMaxPendingWrites; }));
  // The first write's answer plus the ten that went past the bound.
  ASSERT_TRUE(st.wait_count(1 + 10));
  // Frees one place, which the {3} below takes, so the peripheral owes kMaxPendingWrites again.
  ea.complete(1);
  ASSERT_TRUE(st.wait_count(1 + 10 + 1));
  b->write(a->address(), {3}, st.cb());  // delivered after whatever came before it
  // The {1}, the full set of {2} and the {3}. Had any of the ten surplus writes been delivered, it
  // would have come before the {3} and raised the count.
  ASSERT_TRUE(ea.wait([&] { return ea.writes.size() == 2 + kMaxPendingWrites; }));
  EXPECT_EQ(ea.writes.back(), std::vector<std::uint8_t>{3});
  // 1 completed first, 10 past the bound and 1 completed later: a surplus write is answered with
  // Success although it was not delivered.
  EXPECT_EQ(st.count(GattStatus::Success), 12U);

  // The peripheral goes: each write it still held fails, once.
  const auto a_address = a->address();
  a.reset();
  ASSERT_TRUE(st.wait_count(12 + kMaxPendingWrites));
  EXPECT_EQ(st.count(GattStatus::Unreachable), kMaxPendingWrites);
  ea.complete(5);  // its stack is gone: this reaches nothing
  Answer<GattStatus> after;
  b->write(a_address, {4}, after.cb());  // the broker still serves B
  EXPECT_EQ(after.get(), GattStatus::Unreachable);
  // Gives a late or second answer time to arrive before the count is checked again.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(st.count(GattStatus::Success), 12U);
}

}  // namespace
}  // namespace pn::desktop::ble_medium

#include "transports/lan/server/start.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include "identity/keystore/generate.hpp"
#include <openssl/ssl.h>

#include "support/temp_dir.hpp"
#include "transports/lan/server/accept.hpp"

namespace pn::transports::lan {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;

// A manual clock that also knows each sleeper's deadline, so a test can wait
// for the one wait it means (a connection's 60 s read, not the one before it).
class DeadlineClock final : public Clock {
 public:
  std::int64_t monotonic_ms() const override { return inner_.monotonic_ms(); }
  std::int64_t unix_now_ms() const override { return inner_.unix_now_ms(); }
  void sleep_blocking_until(std::int64_t d) override { inner_.sleep_blocking_until(d); }
  boost::asio::awaitable<bool> sleep_until(std::int64_t d) override {
    {
      std::lock_guard lock(mutex_);
      deadlines_.insert(d);
      ++registered_;
    }
    changed_.notify_all();
    struct Leave {
      DeadlineClock* c;
      std::int64_t d;
      ~Leave() {
        {
          std::lock_guard lock(c->mutex_);
          c->deadlines_.erase(c->deadlines_.find(d));
        }
        c->changed_.notify_all();
      }
    } leave{this, d};
    co_return co_await inner_.sleep_until(d);
  }
  // Waits (at most 20 s of real time) until only `n` sleepers are left.
  bool wait_for_count(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds{20}, [&] { return deadlines_.size() == n; });
  }
  // Waits (at most 20 s of real time) for a sleeper whose deadline is `from_now` ahead.
  bool wait_for_wait(std::chrono::milliseconds from_now) {
    const std::int64_t d = monotonic_ms() + from_now.count();
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds{20}, [&] { return deadlines_.count(d) > 0; });
  }
  // Waits (at most 20 s of real time) for `n` sleepers whose deadline is `from_now` ahead.
  bool wait_for_waits(std::chrono::milliseconds from_now, std::size_t n) {
    const std::int64_t d = monotonic_ms() + from_now.count();
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds{20}, [&] { return deadlines_.count(d) >= n; });
  }
  void advance(std::chrono::milliseconds d) { inner_.advance(d); }
  std::uint64_t registered() {
    std::lock_guard lock(mutex_);
    return registered_;
  }
  // Waits (at most 20 s of real time) until `n` sleeps were started in all.
  bool wait_for_registered(std::uint64_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds{20}, [&] { return registered_ >= n; });
  }

 private:
  ManualClock inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::multiset<std::int64_t> deadlines_;
  std::uint64_t registered_ = 0;
};

DataPlaneStart start_options(const std::filesystem::path& scratch, std::shared_ptr<Clock> clock) {
  auto tls = keystore::generate_tls_cert();
  DataPlaneStart s;
  s.bind_ip = asio::ip::address_v4::loopback();
  s.port = 0;
  s.cert_der = tls.cert_der;
  s.key_der = tls.key_der;
  s.clock = std::move(clock);
  s.scratch_root = scratch;
  // The idle-session sweep then sleeps far beyond every wait these tests drive.
  s.limits.idle_session_expiry = std::chrono::hours{24 * 365};
  return s;
}

// A blocking test client whose reads give up after a few seconds, so a
// server that never closes fails the test instead of hanging it.
struct Client {
  explicit Client(std::uint16_t port, bool handshake = true, std::string_view from = "127.0.0.1")
      : ctx(ssl::context::tls_client), tls(io, ctx) {
    ctx.set_verify_mode(ssl::verify_none);
    tls.lowest_layer().open(asio::ip::tcp::v4());
    tls.lowest_layer().bind({asio::ip::make_address(from), 0});
    tls.lowest_layer().connect({asio::ip::address_v4::loopback(), port});
    if (handshake) tls.handshake(ssl::stream_base::client);
  }
  void send(std::string_view bytes) { asio::write(tls, asio::buffer(bytes.data(), bytes.size())); }
  // Whether something (bytes or the end) is there or arrives within 20 s.
  bool readable() {
    SSL* s = tls.native_handle();
    if (SSL_pending(s) > 0 || BIO_ctrl_pending(SSL_get_rbio(s)) > 0) return true;
    pollfd p{tls.lowest_layer().native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 20'000) == 1;
  }
  // What arrives until the server closes; "timeout" when it does not.
  std::string until_closed() {
    std::string got;
    char buf[4096];
    for (;;) {
      if (!readable()) return "timeout";
      boost::system::error_code ec;
      const std::size_t n = tls.read_some(asio::buffer(buf), ec);
      got.append(buf, n);
      if (ec) return got;
    }
  }
  // Whether the server closed the connection within 2 s.
  bool closed_soon() {
    pollfd p{tls.lowest_layer().native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 2'000) != 1) return false;
    return until_closed() == "";
  }
  // The status line of one answer, its body read too.
  std::string one_answer() {
    std::string got;
    char buf[4096];
    auto head_end = std::string::npos;
    std::size_t want = 0;
    while (head_end == std::string::npos || got.size() < head_end + 4 + want) {
      if (!readable()) return "timeout";
      boost::system::error_code ec;
      const std::size_t n = tls.read_some(asio::buffer(buf), ec);
      if (ec) return "closed";
      got.append(buf, n);
      if (head_end == std::string::npos && (head_end = got.find("\r\n\r\n")) != std::string::npos) {
        const auto at = got.find("Content-Length: ");
        want = std::stoul(got.substr(at + 16));
      }
    }
    return got.substr(0, got.find("\r\n"));
  }
  asio::io_context io;
  ssl::context ctx;
  ssl::stream<asio::ip::tcp::socket> tls;
};

class ServerTest : public ::testing::Test {
 protected:
  virtual void adjust(DataPlaneStart&) {}
  void SetUp() override {
    auto options = start_options(dir.path(), clock);
    adjust(options);
    auto started = start_dataplane_server(std::move(options));
    ASSERT_TRUE(started) << started.error().display();
    addr = started->first;
    server = started->second;
  }
  // Until the connections before are gone: only the idle-session sweep sleeps.
  void settle() { ASSERT_TRUE(clock->wait_for_count(1)); }
  // Waits for the server's wait of that length, then lets it run out.
  void run_out(std::chrono::seconds limit) {
    ASSERT_TRUE(clock->wait_for_wait(limit)) << limit.count();
    clock->advance(limit);
  }
  test::TempDir dir;
  std::shared_ptr<DeadlineClock> clock = std::make_shared<DeadlineClock>();
  asio::ip::tcp::endpoint addr;
  std::shared_ptr<DataPlaneServer> server;
};

constexpr std::string_view kInfo = "GET /api/localsend/v2/info HTTP/1.1\r\n\r\n";

TEST_F(ServerTest, EveryWaitOnThePeerHasItsLimit) {
  using std::chrono::seconds;
  // The handshake: 10 s.
  Client silent(addr.port(), false);
  run_out(seconds{10});
  ASSERT_TRUE(silent.readable());
  char byte;
  boost::system::error_code ec;
  silent.tls.next_layer().read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);

  // The first request: 10 s (the second wait of the connection, after the
  // handshake's, which ends the same 10 s from now).
  settle();
  const auto before = clock->registered();
  Client first(addr.port());
  ASSERT_TRUE(clock->wait_for_registered(before + 2));
  run_out(seconds{10});
  EXPECT_EQ(first.until_closed(), "");

  // A later request may come up to 300 s after the answer.
  settle();
  Client kept(addr.port());
  kept.send(kInfo);
  EXPECT_EQ(kept.one_answer(), "HTTP/1.1 403 Forbidden");
  ASSERT_TRUE(clock->wait_for_wait(seconds{300}));
  clock->advance(seconds{299});
  kept.send(kInfo);
  EXPECT_EQ(kept.one_answer(), "HTTP/1.1 403 Forbidden");
  run_out(seconds{300});
  EXPECT_EQ(kept.until_closed(), "");

  // A head that stops coming: 60 s for each read once it started, then
  // closed with no answer.
  settle();
  Client partial(addr.port());
  partial.send("POST /api/localsend/v2/prepare-upload HTTP/1.1\r\nContent-Length: 10\r\n");
  ASSERT_TRUE(clock->wait_for_wait(seconds{60}));
  clock->advance(seconds{59});
  partial.send("X: y\r\n");
  run_out(seconds{60});
  EXPECT_EQ(partial.until_closed(), "");

  // A body that stops coming: the same.
  settle();
  Client body(addr.port());
  body.send("POST /api/localsend/v2/prepare-upload HTTP/1.1\r\nContent-Length: 10\r\n\r\n{}");
  run_out(seconds{60});
  EXPECT_EQ(body.until_closed(), "");
}

// Whether a connection is served: a handshake and an answer to /info.
bool served(std::uint16_t port, std::string_view from) {
  try {
    Client c(port, true, from);
    c.send(kInfo);
    return c.one_answer() == "HTTP/1.1 403 Forbidden";
  } catch (const boost::system::system_error&) {
    return false;
  }
}

class CappedServerTest : public ServerTest {
 protected:
  void adjust(DataPlaneStart& s) override {
    s.limits.max_connections = 4;
    s.limits.per_source_connections = 3;
    s.limits.shed_after = std::chrono::seconds{3};
  }
};

TEST_F(CappedServerTest, StalledHeadsMakeRoomAndOneNetworkHoldsItsShare) {
  // Three from one /24 fill its share, whichever of its addresses they come
  // from; a fourth from it is refused while they are fresh, and so is one
  // past the cap.
  std::vector<std::unique_ptr<Client>> slow;
  for (const char* from : {"127.0.2.1", "127.0.2.2", "127.0.2.3"}) {
    slow.push_back(std::make_unique<Client>(addr.port(), true, from));
    slow.back()->send("POST /api/localsend/v2/prepare-upload HTTP/1.1\r\n");
  }
  EXPECT_FALSE(served(addr.port(), "127.0.2.9"));
  auto other = std::make_unique<Client>(addr.port(), true, "127.0.3.1");
  other->send("P");
  EXPECT_FALSE(served(addr.port(), "127.0.4.1"));

  // Past the delay the stalest head gives way; the newcomer is served and
  // exactly one stalled connection was closed.
  clock->advance(std::chrono::seconds{3});
  EXPECT_TRUE(served(addr.port(), "127.0.4.1"));
  int closed = 0;
  for (auto& c : slow) closed += c->closed_soon() ? 1 : 0;
  EXPECT_EQ(closed, 1);
}

TEST_F(CappedServerTest, ABodySlowerThanTheFloorStallsLikeAHead) {
  // Full heads whose bodies then trickle: they hold every slot, from two
  // networks, until they fall behind the floor.
  std::vector<std::unique_ptr<Client>> trickle;
  for (const char* from : {"127.0.2.1", "127.0.2.2", "127.0.2.3", "127.0.3.1"}) {
    trickle.push_back(std::make_unique<Client>(addr.port(), true, from));
    trickle.back()->send("POST /api/localsend/v2/prepare-upload HTTP/1.1\r\nContent-Length: 1000\r\n\r\n{");
  }
  ASSERT_TRUE(clock->wait_for_waits(std::chrono::seconds{60}, 4));  // each in its body's read
  EXPECT_FALSE(served(addr.port(), "127.0.4.1"));
  clock->advance(std::chrono::seconds{2});
  for (auto& c : trickle) c->send("x");
  ASSERT_TRUE(clock->wait_for_waits(std::chrono::seconds{60}, 4));
  EXPECT_FALSE(served(addr.port(), "127.0.4.1")) << "a byte now and then is no stall yet";
  clock->advance(std::chrono::seconds{2});
  EXPECT_TRUE(served(addr.port(), "127.0.4.1"));
  int closed = 0;
  for (auto& c : trickle) closed += c->closed_soon() ? 1 : 0;
  EXPECT_EQ(closed, 1);
}

TEST_F(CappedServerTest, APeersNewcomerTakesAStrangersSlotAtTheCap) {
  // Strangers churning fresh connections keep the cap full; a session's
  // peer, known by the address its control wire came from, still gets in.
  Id16 session{};
  session.fill(0x5a);
  server->registry().set_session_peer(session, "127.0.5.1", std::string(64, 'd'));
  std::vector<std::unique_ptr<Client>> fresh;
  for (const char* from : {"127.0.2.1", "127.0.2.2", "127.0.2.3", "127.0.3.1"}) {
    fresh.push_back(std::make_unique<Client>(addr.port(), true, from));
    fresh.back()->send("P");
  }
  EXPECT_FALSE(served(addr.port(), "127.0.4.1")) << "a stranger finds nothing stalled";
  EXPECT_TRUE(served(addr.port(), "127.0.5.1"));
  // The network holding the most gave its oldest slot.
  EXPECT_TRUE(fresh[0]->closed_soon());
  for (std::size_t i = 1; i < fresh.size(); ++i) {
    pollfd p{fresh[i]->tls.lowest_layer().native_handle(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << i;
  }
}

TEST_F(ServerTest, BigBuffersAreRefusedUnreadAndBoundedTogether) {
  const std::string sid(32, 'a');
  // An upload into a session the registry does not hold: answered at once.
  Client upload(addr.port());
  upload.send(fmt::format("POST /api/localsend/v2/upload?sessionId={}&fileId=1&token=t HTTP/1.1\r\n"
                          "Content-Length: 67108864\r\n\r\n",
                          sid));
  EXPECT_EQ(upload.one_answer(), "HTTP/1.1 403 Forbidden");
  // A big prepare while no transfer key is held: the same.
  Client bare(addr.port());
  bare.send("POST /api/localsend/v2/prepare-upload HTTP/1.1\r\nContent-Length: 40000000\r\n\r\n");
  EXPECT_EQ(bare.one_answer(), "HTTP/1.1 403 Forbidden");

  // With a key, a big prepare is read; a second one past the shared bound
  // is closed without an answer.
  Id16 session{};
  session.fill(0xaa);
  crypto::SecretKey32 key;
  key.data()[0] = 1;
  server->registry().set_session_key(session, key);
  Client first(addr.port());
  first.send("POST /api/localsend/v2/prepare-upload HTTP/1.1\r\nContent-Length: 40000000\r\n\r\n{");
  ASSERT_TRUE(clock->wait_for_wait(std::chrono::seconds{60}));
  Client second(addr.port());
  second.send("POST /api/localsend/v2/prepare-upload HTTP/1.1\r\nContent-Length: 40000000\r\n\r\n{");
  EXPECT_EQ(second.until_closed(), "");
}

TEST_F(ServerTest, RebindKeepsTheAddressAndServes) {
  EXPECT_NE(addr.port(), 0);
  EXPECT_EQ(server->local_addr(), addr);
  server->request_rebind();
  // The new listener answers at the same address.
  bool served = false;
  for (int i = 0; i < 200 && !served; ++i) {
    try {
      Client c(addr.port());
      c.send(kInfo);
      served = c.one_answer() == "HTTP/1.1 403 Forbidden";
    } catch (const boost::system::system_error&) {
    }
  }
  EXPECT_TRUE(served);
  EXPECT_EQ(server->local_addr(), addr);
}

TEST_F(ServerTest, ThreadsDirectoryAndEnd) {
  std::map<std::string, int> names;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(t.path() / "comm");
    std::string name;
    std::getline(comm, name);
    ++names[name];
  }
  EXPECT_EQ(names["pn-dataplane-se"], 1);  // the kernel keeps 15 bytes
  EXPECT_EQ(names["pn-dataplane-wo"], 2);

  const auto download = server->download_dir();
  EXPECT_TRUE(download.filename().string().starts_with(fmt::format("pn-dataplane-{}-", ::getpid())));
  EXPECT_EQ(download.filename().string().size(), std::string_view("pn-dataplane--").size() +
                                                     std::to_string(::getpid()).size() + 16);
  EXPECT_EQ(std::filesystem::status(download).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  std::ofstream(download / "x.part") << "partial";

  // A second server on the same port fails to bind and leaves nothing behind.
  auto again = start_options(dir.path(), std::make_shared<ManualClock>());
  again.port = addr.port();
  auto second = start_dataplane_server(std::move(again));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), ErrorKind::Transport);
  EXPECT_TRUE(second.error().message().starts_with(fmt::format("bind data 127.0.0.1:{}: ", addr.port())))
      << second.error().message();

  server.reset();
  EXPECT_FALSE(std::filesystem::exists(download));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 0);
}

TEST(DataPlaneStartFailures, KeyFormsAndRefusals) {
  test::TempDir dir;
  auto opts = start_options(dir.path(), std::make_shared<ManualClock>());
  opts.key_der = crypto::SecretBytes{0x30, 0x03, 0x02, 0x01, 0x00};
  auto bad = start_dataplane_server(std::move(opts));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::Keystore);
  EXPECT_TRUE(bad.error().message().starts_with("invalid TLS private key DER: ")) << bad.error().message();
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

  // A key that is well formed but not the certificate's.
  auto other = start_options(dir.path(), std::make_shared<ManualClock>());
  other.key_der = keystore::generate_tls_cert().key_der;
  auto mismatch = start_dataplane_server(std::move(other));
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(mismatch.error().message().starts_with("build server TLS config: ")) << mismatch.error().message();
}

// The server thread may drop its runtime as soon as it sees the stop flag,
// while the stopping thread is still waking the listener on that runtime.
TEST(DataPlaneStop, AStopRacingTheServersEndTouchesNoFreedRuntime) {
  test::TempDir dir;
  std::atomic<int> failed_starts{0};
  std::vector<std::thread> stoppers;
  for (int t = 0; t < 4; ++t) {
    stoppers.emplace_back([&] {
      for (int i = 0; i < 24; ++i) {
        auto started = start_dataplane_server(start_options(dir.path(), system_clock()));
        if (!started) {
          ++failed_starts;
          continue;
        }
        started->second->stop();
        started->second.reset();
      }
    });
  }
  for (auto& t : stoppers) t.join();
  EXPECT_EQ(failed_starts.load(), 0);
}

TEST(DataPlaneRebind, BackoffSchedule) {
  const int want[] = {0, 1, 2, 4, 8, 8, 8};
  for (std::uint32_t n = 0; n < 7; ++n) EXPECT_EQ(rebind_backoff(n).count(), want[n]) << n;
  EXPECT_EQ(rebind_backoff(UINT32_MAX).count(), 8);
}

}  // namespace
}  // namespace pn::transports::lan

// The control accept loop and the opening line over real loopback sockets,
// with the time limits on a ManualClock.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/probe.hpp"
#include "services/control/engine/mirror.hpp"
#include "services/sessions/receiver/accept.hpp"
#include "support/control_pipe.hpp"
#include "loop_driver.hpp"
#include "receiver_fixture.hpp"

namespace pn::sessions {
namespace {

using namespace std::chrono_literals;
using tcp = boost::asio::ip::tcp;

struct AcceptRig {
  boost::asio::io_context ctx;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  accept::AcceptShared shared;
  std::shared_ptr<transports::lan::ControlListener> listener;
  tcp::endpoint addr;
  bool ended = false;

  AcceptRig() {
    shared.context = std::make_shared<AcceptContext>();
    shared.receiver = std::make_shared<NearbyReceiver>();
    shared.receiver->clock = clock;
    shared.receiver->hello_replay = std::make_shared<ReplayCache>(clock);
    shared.receiver->completed = std::make_shared<ReplayCache>(clock);
    shared.health = std::make_shared<ListenerHealth>();
    shared.stop = std::make_shared<std::atomic<bool>>(false);
    shared.clock = clock;
    transports::lan::ControlNet net;
    listener = *net.bind_listener(ctx.get_executor(), tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    addr = *listener->local_addr();
    shared.health->set_addr(addr);
  }
  void run() {
    boost::asio::co_spawn(ctx, accept::run_accept_loop(shared, listener), [this](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
      ended = true;
    });
    listener.reset();
  }
  // A client that sends one line and reads until the server closes.
  bool line_is_answered_by_close(const std::string& line) {
    tcp::socket client(ctx);
    boost::system::error_code ec;
    client.connect(addr, ec);
    if (ec) return false;
    boost::asio::write(client, boost::asio::buffer(line + "\n"), ec);
    if (ec) return false;
    bool closed = false;
    std::array<char, 256> buf{};
    client.async_read_some(boost::asio::buffer(buf), [&](boost::system::error_code ec, std::size_t) { closed = !!ec; });
    test::drive_until(ctx, *clock, [&] { return closed; }, 10ms, 300);
    const bool answered = closed;
    if (!answered) {
      // The read's handler runs before `closed` leaves scope.
      client.close(ec);
      ctx.restart();
      ctx.poll();
    }
    return answered;
  }
};

TEST(AcceptLoop, AdmitsConnectionsRebindsOnRequestAndStopsOnTheFlag) {
  AcceptRig rig;
  rig.run();
  // A raised rebind flag drops the listener and binds again at the same address
  // (before any connection, so no closed connection holds the port).
  rig.shared.health->request_rebind();
  test::drive_until(rig.ctx, *rig.clock, [] { return false; }, 50ms, 10);
  // A certless hello on a receiver without a nearby part: refused, connection closed.
  EXPECT_TRUE(rig.line_is_answered_by_close(
      R"({"type":"session-hello","sessionId":"00112233445566778899aabbccddeeff","deviceCert":"","ephPub":"","tlsCertFp":"","ephSig":""})"));
  EXPECT_TRUE(rig.line_is_answered_by_close(R"({"type":"pause","sessionId":"x"})"));
  rig.shared.stop->store(true);
  test::drive_until(rig.ctx, *rig.clock, [&] { return rig.ended; }, 50ms, 10);
  EXPECT_TRUE(rig.ended);
}

TEST(AcceptLoop, WithNoRebindTargetTheLoopEnds) {
  AcceptRig rig;
  rig.shared.health = std::make_shared<ListenerHealth>();  // no address known
  rig.shared.health->request_rebind();
  rig.run();
  test::drive_until(rig.ctx, *rig.clock, [&] { return rig.ended; }, 50ms, 10);
  EXPECT_TRUE(rig.ended);
}

TEST(AcceptLoop, ASilentPeerIsDroppedAfterSixtySeconds) {
  boost::asio::io_context ctx;
  ManualClock clock;
  transports::lan::ControlNet net;
  auto l = *net.bind_listener(ctx.get_executor(), tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  tcp::socket client(ctx);
  client.connect(*l->local_addr());
  std::optional<Result<std::string>> got;
  boost::asio::co_spawn(
      ctx,
      [](std::shared_ptr<transports::lan::ControlListener> l, ManualClock* clock,
         std::optional<Result<std::string>>* out) -> asio::awaitable<void> {
        auto accepted = co_await l->accept_raw();
        if (!accepted) co_return;
        *out = co_await accept::read_opening_line(*clock, accepted->first);
      }(l, &clock, &got),
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  test::drive_until(ctx, clock, [&] { return clock.monotonic_ms() >= 59'000; }, 1000ms, 100);
  EXPECT_FALSE(got);
  test::drive_until(ctx, clock, [&] { return got.has_value(); }, 1000ms, 5);
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().message(), "control peer sent no opening line (silent peer / slowloris)");
}

class ProbeKeys final : public ReceiveDataPath {
 public:
  Status register_session_key(const SessionId16& s, const crypto::SecretKey32& k) override {
    keys.insert_or_assign(s, k);
    return {};
  }
  std::optional<crypto::SecretKey32> session_key(const SessionId16& s) override {
    auto it = keys.find(s);
    if (it == keys.end()) return std::nullopt;
    return it->second;
  }
  void register_peer_identity(const SessionId16&, const PeerIdentity&) override {}
  void register_sink(const SessionId16&, std::shared_ptr<ReceiveSink>) override {}
  std::optional<transfer::BlockProgress> committed_progress(const SessionId16&, const SessionId16&) override {
    return std::nullopt;
  }
  void session_ended(const SessionId16&) override {}
  std::map<SessionId16, crypto::SecretKey32> keys;
};

// A sender proves a running session's key on a fresh connection to the
// control port; only a proven connection becomes a wire of that session.
TEST(AcceptLoop, AProbeIsAnsweredOnAFreshConnectionAndOnlyAProvenOneJoinsTheSessionsMirror) {
  AcceptRig rig;
  rig.shared.context = [] {
    auto c = std::make_shared<AcceptContext>();
    c->nearby = NearbyPart{};
    return c;
  }();
  auto keys = std::make_shared<ProbeKeys>();
  rig.shared.receiver->data_path = keys;
  const SessionId16 sid = test::id16(0x5a);
  const crypto::SecretKey32 key(std::array<std::uint8_t, 32>{7, 7, 7});
  keys->register_session_key(sid, key);
  auto [anchor, far] = test::make_control_pipe(rig.ctx.get_executor(), {.lan = true}, {.lan = true});
  auto mirror = control::MirrorEngine::create(rig.clock, ControlWireKind::Lan, anchor);
  ASSERT_TRUE(register_session_mirror(*rig.shared.receiver, encoding::to_hex(sid), mirror));
  rig.run();

  const crypto::probe::Nonce nonce{1, 2, 3, 4};
  const auto good = encoding::to_hex(crypto::probe::proof(crypto::probe::probe_key(key.span()), nonce));
  struct Case {
    std::string name, session, proof;
    bool held;
  } cases[] = {
      {"the session's key", encoding::to_hex(sid), good, true},
      {"a wrong proof", encoding::to_hex(sid), std::string(64, '0'), false},
      {"an unknown session", encoding::to_hex(test::id16(0x11)), good, false},
      {"a short session id", "5a5a", good, false},
  };
  std::size_t wires = 1;
  std::vector<std::unique_ptr<tcp::socket>> open;
  for (const auto& c : cases) {
    auto client = std::make_unique<tcp::socket>(rig.ctx);
    client->connect(rig.addr);
    const std::string line = R"({"type":"probe-proof","sessionId":")" + c.session + R"(","nonce":")" +
                             encoding::to_hex(nonce) + R"(","proof":")" + c.proof + "\"}\n";
    boost::asio::write(*client, boost::asio::buffer(line));
    std::string got;
    std::array<char, 512> buf{};
    bool done = false;
    std::function<void()> read_more = [&] {
      client->async_read_some(boost::asio::buffer(buf), [&](boost::system::error_code ec, std::size_t n) {
        got.append(buf.data(), n);
        if (ec || got.find('\n') != std::string::npos) done = true;
        else read_more();
      });
    };
    read_more();
    test::drive_until(rig.ctx, *rig.clock, [&] { return done; }, 10ms, 300);
    ASSERT_NE(got.find('\n'), std::string::npos) << c.name;
    auto ack = ControlMessage::decode_line(got.substr(0, got.find('\n')));
    ASSERT_TRUE(ack) << c.name << ": " << got;
    const auto* a = ack->get_if<control::ProbeAck>();
    ASSERT_NE(a, nullptr) << c.name;
    EXPECT_EQ(a->session_id, c.session) << c.name;
    EXPECT_EQ(a->ok, c.held) << c.name;
    if (c.held) {
      EXPECT_TRUE(crypto::probe::ack_matches(crypto::probe::probe_key(key.span()), sid, nonce, a->ack_proof)) << c.name;
      ++wires;
    } else {
      EXPECT_TRUE(a->ack_proof.empty()) << c.name;
    }
    test::drive_until(rig.ctx, *rig.clock, [] { return false; }, 10ms, 5);
    EXPECT_EQ(mirror->wire_count(), wires) << c.name;
    open.push_back(std::move(client));
  }
  rig.shared.stop->store(true);
  test::drive_until(rig.ctx, *rig.clock, [&] { return rig.ended; }, 50ms, 10);
}

// A client that sent a probe and reads what comes back.
struct ProbeClient {
  tcp::socket socket;
  std::string got;
  bool ended = false;  // answered, or closed
  std::array<char, 512> buf{};

  ProbeClient(AcceptRig& rig, std::string_view from) : socket(rig.ctx) {
    socket.open(tcp::v4());
    socket.bind(tcp::endpoint(boost::asio::ip::make_address(from), 0));
    boost::system::error_code ec;
    socket.connect(rig.addr, ec);
    const std::string line = R"({"type":"probe-proof","sessionId":")" + std::string(32, 'a') + R"(","nonce":")" +
                             std::string(32, 'b') + R"(","proof":")" + std::string(64, 'c') + "\"}\n";
    if (!ec) boost::asio::write(socket, boost::asio::buffer(line), ec);
    if (ec) {
      ended = true;
      return;
    }
    read_more();
  }
  ~ProbeClient() {
    boost::system::error_code ignored;
    socket.close(ignored);
  }
  void read_more() {
    socket.async_read_some(boost::asio::buffer(buf), [this](boost::system::error_code ec, std::size_t n) {
      got.append(buf.data(), n);
      if (ec || got.find('\n') != std::string::npos)
        ended = true;
      else
        read_more();
    });
  }
  bool answered() const { return got.find("probe-ack") != std::string::npos; }
};

// A probe from `from` on a fresh connection: whether an answer came back.
bool probe_answered(AcceptRig& rig, std::string_view from) {
  ProbeClient c(rig, from);
  test::drive_until(rig.ctx, *rig.clock, [&] { return c.ended; }, 1ms, 300);
  const bool answered = c.answered();
  c.socket.close();
  rig.ctx.restart();
  rig.ctx.poll();
  return answered;
}

// `n` connections from `from` that send nothing.
void open_silent(AcceptRig& rig, std::vector<std::unique_ptr<tcp::socket>>& into, std::string_view from, int n) {
  for (int i = 0; i < n; ++i) {
    auto c = std::make_unique<tcp::socket>(rig.ctx);
    c->open(tcp::v4());
    c->bind(tcp::endpoint(boost::asio::ip::make_address(from), 0));
    c->connect(rig.addr);
    into.push_back(std::move(c));
  }
  test::drive_until(rig.ctx, *rig.clock, [] { return false; }, 1ms, 20);
}

// Sources share the opening slots by host: a /24's addresses together, a
// related device at the address it proved itself at as that device.
TEST(AcceptLoop, SilentHostsAtTheCapGiveWayAndARelatedDeviceIsNeverTurnedAway) {
  AcceptRig rig;
  rig.shared.context = [] {
    auto c = std::make_shared<AcceptContext>();
    c->nearby = NearbyPart{};
    return c;
  }();
  rig.shared.receiver->data_path = std::make_shared<ProbeKeys>();
  rig.shared.peer_at = [](const boost::asio::ip::address& a) -> std::optional<std::string> {
    if (a == boost::asio::ip::make_address("127.0.0.1")) return "paired";
    return std::nullopt;
  };
  rig.shared.opening = accept::make_opening_line(rig.clock, rig.shared.peer_at);
  rig.run();
  // Eight silent connections from eight addresses of one /24 fill that
  // host's share before the cap is full: its next connection, from yet
  // another of its addresses, waits in line; another host's is answered.
  std::vector<std::unique_ptr<tcp::socket>> silent;
  for (int i = 0; i < 8; ++i) open_silent(rig, silent, fmt::format("127.0.2.{}", 10 + i), 1);
  ProbeClient own_share(rig, "127.0.2.99");
  EXPECT_TRUE(probe_answered(rig, "127.0.1.1"));
  for (int host = 3; host < 10; ++host) open_silent(rig, silent, fmt::format("127.0.{}.2", host), 8);
  // While they are fresh a stranger's newcomer waits in line too, neither
  // answered nor closed.
  ProbeClient at_cap(rig, "127.0.1.1");
  test::drive_until(rig.ctx, *rig.clock, [&] { return at_cap.ended || own_share.ended; }, 1ms, 300);
  EXPECT_FALSE(at_cap.ended);
  EXPECT_FALSE(own_share.ended);
  // One host may hold no more of the line than the cap less its share; a
  // full line closes a stranger's newcomer at once.
  open_silent(rig, silent, "127.0.10.2", static_cast<int>(accept::kOpeningWaitingPerSource) + 2);
  EXPECT_EQ(rig.shared.opening->waiting(), 2 + accept::kOpeningWaitingPerSource);
  open_silent(rig, silent, "127.0.11.2", static_cast<int>(accept::kOpeningWaiting - rig.shared.opening->waiting()));
  EXPECT_EQ(rig.shared.opening->waiting(), accept::kOpeningWaiting);
  {
    ProbeClient turned_away(rig, "127.0.12.2");
    test::drive_until(rig.ctx, *rig.clock, [&] { return turned_away.ended; }, 1ms, 300);
    EXPECT_TRUE(turned_away.ended);
    EXPECT_FALSE(turned_away.answered());
  }
  // The related device is answered at once, slots and line full of fresh
  // strangers' connections or not.
  EXPECT_TRUE(probe_answered(rig, "127.0.0.1"));
  // Past the shed delay the waiting newcomers take stalled slots and are
  // answered, long before the silent peers' 60 s are up.
  test::drive_until(rig.ctx, *rig.clock, [&] { return at_cap.ended && own_share.ended; }, 100ms, 45);
  EXPECT_TRUE(own_share.answered());
  EXPECT_TRUE(at_cap.answered());
  rig.shared.stop->store(true);
  test::drive_until(rig.ctx, *rig.clock, [&] { return rig.ended; }, 50ms, 10);
}

TEST(AcceptLoop, AnOpeningLineOfNoKnownKindIsClosedAtOnce) {
  AcceptRig rig;
  rig.run();
  // Closed within the 3 s the helper drives, not after the 60 s a hello may take.
  EXPECT_TRUE(rig.line_is_answered_by_close(R"({"type":"no-such-kind","x":1})"));
  EXPECT_TRUE(rig.line_is_answered_by_close("not json at all"));
  rig.shared.stop->store(true);
  test::drive_until(rig.ctx, *rig.clock, [&] { return rig.ended; }, 50ms, 10);
}

}  // namespace
}  // namespace pn::sessions

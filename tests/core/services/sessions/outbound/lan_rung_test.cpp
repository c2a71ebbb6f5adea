// The LAN rung, its dial order and the short dial; and a silent peer on a
// real loopback LAN anchor, which gets exactly three certificate hellos.
#include "services/sessions/outbound/lan_rung.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>

#include "core/services/sessions/outbound/kex_peer.hpp"
#include "core/services/sessions/outbound/rig.hpp"
#include "support/log_capture.hpp"
#include "transports/lan/control_net.hpp"

namespace pn::outbound {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;
using pn::test::FakeWire;

const std::string kLanRungPeer = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

tcp::endpoint ep(const char* ip, std::uint16_t port = 53318) { return {boost::asio::ip::make_address(ip), port}; }

ControlMessage advert() { return ControlMessage(control::SealSaltAdv{"c2FsdA", std::nullopt, 1}); }

struct FakeLanHost final : LanRungHost {
  std::optional<tcp::endpoint> addr;
  bool reachable = true;
  enum class Dial { Connect, Fail, Hang } dial = Dial::Connect;
  std::shared_ptr<ManualClock> clock;
  std::shared_ptr<FakeWire> near, far;
  int dials = 0;

  std::optional<tcp::endpoint> peer_control_addr(const std::string&) override { return addr; }
  bool lan_reachable() override { return reachable; }
  ControlMessage seal_salt_advert_for_peer(const std::string&) override { return advert(); }
  boost::asio::awaitable<Result<ControlTransportHandle>> dial_control(tcp::endpoint a) override {
    ++dials;
    if (dial == Dial::Fail) co_return fail(PnError::transport(fmt::format("connect control {}: refused", transports::lan::addr_text(a))));
    if (dial == Dial::Hang) {
      co_await clock->sleep_for(1h);
      co_return fail(PnError::transport("late"));
    }
    co_return ControlTransportHandle(near);
  }
};

struct LanRun {
  RungOutcome outcome;
  std::int64_t elapsed_ms = 0;
  int dials = 0;
  std::vector<ControlMessage> first_lines;
};

LanRun run_rung(std::optional<tcp::endpoint> addr, bool reachable, FakeLanHost::Dial dial,
                FakeWire::SendMode send = FakeWire::SendMode::Deliver) {
  test::OutboundRig rig;
  FakeLanHost host;
  host.addr = addr;
  host.reachable = reachable;
  host.dial = dial;
  host.clock = rig.clock;
  std::tie(host.near, host.far) = pn::test::make_fake_link(rig.clock, rig.ctx.get_executor(), {.lan = true}, {});
  host.near->set_send_mode(send, PnError::transport("control line write: broken pipe"));
  const auto start = rig.clock->monotonic_ms();
  auto got = rig.run(open_lan_rung(host, kLanRungPeer, *rig.clock), 1000ms, 100);
  EXPECT_TRUE(got);
  LanRun r{got ? std::move(*got) : RungOutcome{Skipped{}}, rig.clock->monotonic_ms() - start, host.dials,
           host.near->delivered()};
  return r;
}

TEST(LanRung, SkipsAndLoopback) {
  struct Case {
    const char* name;
    std::optional<tcp::endpoint> addr;
    bool reachable;
    bool opens;
  };
  const std::vector<Case> cases = {
      {"no address", std::nullopt, true, false},
      {"not reachable", ep("192.168.1.20"), false, false},
      {"reachable", ep("192.168.1.20"), true, true},
      {"v4 loopback", ep("127.0.0.2"), false, true},
      {"v6 loopback", ep("::1"), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LanRun r = run_rung(c.addr, c.reachable, FakeLanHost::Dial::Connect);
    if (!c.opens) {
      EXPECT_TRUE(std::holds_alternative<Skipped>(r.outcome));
      EXPECT_EQ(r.dials, 0);
      continue;
    }
    const auto* opened = std::get_if<Opened>(&r.outcome);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->anchor.cls, AnchorClass::Lan);
    EXPECT_FALSE(opened->anchor.label);
    ASSERT_EQ(r.first_lines.size(), 1u);
    EXPECT_EQ(r.first_lines[0], advert());
  }
}

TEST(LanRung, DialLimitAndFailures) {
  {
    const LanRun r = run_rung(ep("10.0.0.9"), true, FakeLanHost::Dial::Hang);
    const auto* no = std::get_if<NotOpened>(&r.outcome);
    ASSERT_TRUE(no);
    EXPECT_EQ(no->error.kind(), ErrorKind::Transport);
    EXPECT_EQ(no->error.message(), "lan control dial to 10.0.0.9:53318 timed out after 8s");
    EXPECT_EQ(r.elapsed_ms, 8'000);
  }
  {
    const LanRun r = run_rung(ep("10.0.0.9"), true, FakeLanHost::Dial::Fail);
    const auto* no = std::get_if<NotOpened>(&r.outcome);
    ASSERT_TRUE(no);
    EXPECT_EQ(no->error.message(), "connect control 10.0.0.9:53318: refused");
    EXPECT_EQ(r.elapsed_ms, 0);
  }
  {
    const LanRun r = run_rung(ep("10.0.0.9"), true, FakeLanHost::Dial::Connect, FakeWire::SendMode::Fail);
    const auto* no = std::get_if<NotOpened>(&r.outcome);
    ASSERT_TRUE(no);
    EXPECT_EQ(no->error.message(), "control line write: broken pipe");
  }
}

TEST(LanRung, DialOrderFollowsAFreshAddress) {
  const auto addr = ep("192.168.1.20");
  const std::int64_t now = 100'000;
  struct Case {
    std::optional<PeerAddrEntry> entry;
    std::vector<Rung> order;
    bool logged;
  };
  const std::vector<Rung> lan_first{Rung::Lan, Rung::Ble, Rung::Server}, ble_first{Rung::Ble, Rung::Lan, Rung::Server};
  const std::vector<Case> cases = {
      {PeerAddrEntry{addr, now - 14'000}, lan_first, true},
      {PeerAddrEntry{addr, now - 15'000}, ble_first, false},
      {PeerAddrEntry{addr, now + 5'000}, lan_first, true},  // recorded "later than now": fresh
      {PeerAddrEntry{std::nullopt, now}, ble_first, false},
      {std::nullopt, ble_first, false},
  };
  for (const auto& c : cases) {
    pn::test::LogCapture logs;
    EXPECT_EQ(lan_rung_order(kLanRungPeer, c.entry, now), c.order);
    EXPECT_EQ(logs.with_message("fresh LAN control address on record — LAN anchor rung before BLE").size(), c.logged ? 1u : 0u);
  }
}

TEST(LanRung, ShortDial) {
  const PnError ble_err = PnError::transport("ble open failed");
  const PnError lan_err = PnError::transport("lan dial failed");
  struct Case {
    const char* name;
    std::vector<Rung> order;
    std::map<Rung, RungOutcome> outcomes;
    bool ble_handle, pairing_addr;
    std::vector<Rung> tried;
    std::optional<std::string> error;  // nullopt: an anchor
  };
  const std::vector<Case> cases = {
      {"ble fails, no recorded address", {Rung::Ble, Rung::Lan, Rung::Server}, {{Rung::Ble, NotOpened{ble_err}}}, true,
       false, {Rung::Ble}, "ble open failed"},
      {"ble fails, address recorded", {Rung::Ble, Rung::Lan, Rung::Server},
       {{Rung::Ble, NotOpened{ble_err}}, {Rung::Lan, Opened{ControlAnchor{}}}}, false, true, {Rung::Ble, Rung::Lan},
       std::nullopt},
      {"lan fails, no handle", {Rung::Lan, Rung::Ble, Rung::Server}, {{Rung::Lan, NotOpened{lan_err}}}, false, true,
       {Rung::Lan}, "lan dial failed"},
      {"lan fails, handle known", {Rung::Lan, Rung::Ble, Rung::Server},
       {{Rung::Lan, NotOpened{lan_err}}, {Rung::Server, NotOpened{PnError::transport("relay down")}}}, true, true,
       {Rung::Lan, Rung::Ble, Rung::Server}, "relay down"},
      {"all skipped", {Rung::Ble, Rung::Lan, Rung::Server}, {}, false, false, {Rung::Ble, Rung::Lan, Rung::Server},
       "peer " + kLanRungPeer + " is not reachable right now (no LAN, BLE, or server route)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Rung> tried;
    LanDialHost host;
    host.open_rung = [&](Rung k) -> RungOutcome {
      tried.push_back(k);
      auto it = c.outcomes.find(k);
      return it == c.outcomes.end() ? RungOutcome{Skipped{}} : it->second;
    };
    host.ble_handle_known = [&] { return c.ble_handle; };
    host.pairing_addr_known = [&] { return c.pairing_addr; };
    auto r = dial_lan_anchor(kLanRungPeer, c.order, host);
    EXPECT_EQ(tried, c.tried);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), *c.error);
    } else {
      EXPECT_TRUE(r);
    }
  }
  // The all-skipped error is the plain not-reachable kind.
  LanDialHost skip{[](Rung) -> RungOutcome { return Skipped{}; }, [] { return false; }, [] { return false; }};
  EXPECT_EQ(dial_lan_anchor(kLanRungPeer, {Rung::Ble}, skip).error().kind(), ErrorKind::PeerNotReachable);
}

// The real dialer over loopback TCP and a peer that reads and never answers.
struct TcpLanHost final : LanRungHost {
  tcp::endpoint addr;
  transports::lan::ControlDialer dialer;
  explicit TcpLanHost(std::shared_ptr<Clock> clock, tcp::endpoint a) : addr(a), dialer(std::move(clock)) {}
  std::optional<tcp::endpoint> peer_control_addr(const std::string&) override { return addr; }
  bool lan_reachable() override { return false; }
  ControlMessage seal_salt_advert_for_peer(const std::string&) override { return advert(); }
  boost::asio::awaitable<Result<ControlTransportHandle>> dial_control(tcp::endpoint a) override {
    auto conn = co_await dialer.dial_control(a);
    if (!conn) co_return fail(conn.error());
    co_return ControlTransportHandle(*conn);
  }
};

boost::asio::awaitable<void> count_lines(tcp::acceptor& acceptor, std::shared_ptr<std::vector<std::string>> lines) {
  auto [ec, sock] = co_await acceptor.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) co_return;
  boost::asio::streambuf buf;
  for (int i = 0; i < 64; ++i) {
    auto [rec, n] = co_await boost::asio::async_read_until(sock, buf, '\n', boost::asio::as_tuple(boost::asio::use_awaitable));
    if (rec) co_return;
    std::string line(boost::asio::buffers_begin(buf.data()), boost::asio::buffers_begin(buf.data()) + static_cast<std::ptrdiff_t>(n) - 1);
    buf.consume(n);
    lines->push_back(std::move(line));
  }
}

boost::asio::awaitable<Result<CertKexOutcome>> rung_then_kex(LanRungHost* host, std::shared_ptr<ManualClock> clock) {
  RungOutcome o = co_await open_lan_rung(*host, kLanRungPeer, *clock);
  auto* opened = std::get_if<Opened>(&o);
  if (!opened) co_return fail(PnError::internal("the LAN rung did not open"));
  static const test::KexDevice me(0x11, 0x21, "me");
  std::array<std::uint8_t, 16> sid{};
  sid.fill(0x3c);
  co_return co_await initiate(opened->anchor.transport, me.identity(), sid, session_kex::OwnAccount{}, *clock);
}

TEST(LanRung, SilentPeerOnALoopbackAnchorGetsThreeHellos) {
  boost::asio::io_context ctx;
  auto clock = std::make_shared<ManualClock>();
  tcp::acceptor acceptor(ctx, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  auto lines = std::make_shared<std::vector<std::string>>();
  boost::asio::co_spawn(ctx, count_lines(acceptor, lines), boost::asio::detached);
  TcpLanHost host(clock, acceptor.local_endpoint());
  std::optional<Result<CertKexOutcome>> result;
  boost::asio::co_spawn(ctx, rung_then_kex(&host, clock), [&](std::exception_ptr e, Result<CertKexOutcome> r) {
    if (e) std::rethrow_exception(e);
    result.emplace(std::move(r));
  });
  // Real sockets, virtual time: let the bytes move, then step the clock.
  for (int i = 0; i < 200 && !result; ++i) {
    ctx.run_for(5ms);
    clock->advance(250ms);
  }
  ctx.run_for(20ms);
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().message(), "same-account KEX: no session-ack after hello retransmits (peer never subscribed)");
  ASSERT_EQ(lines->size(), 4u);
  EXPECT_NE(lines->at(0).find("\"type\":\"seal-salt\""), std::string::npos);
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_NE(lines->at(i).find("\"type\":\"session-hello\""), std::string::npos);
    EXPECT_EQ(lines->at(i), lines->at(1));
  }
}

}  // namespace
}  // namespace pn::outbound

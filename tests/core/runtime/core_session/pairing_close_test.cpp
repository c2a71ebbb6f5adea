// Closing a core session while a pairing line it queued for a peer is still
// unwritten: the line goes out before the runtime stops, so the peer of a
// side that verified first still learns of its confirmation.
#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/services/pairing/pairing_fixtures.hpp"
#include "core/transports/lan/io_thread.hpp"
#include "services/pairing/live/confirm_cancel.hpp"
#include "services/pairing/live/sender.hpp"
#include "services/pairing/live/wire.hpp"
#include "support/session_fixture.hpp"
#include "session/pairing/nearby_pairing_service.hpp"

namespace pn {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

struct AlwaysVisible final : PairingVisibility {
  bool discoverable() override { return true; }
};

bool eventually(pairing::test::RecordingPairingListener& l, std::string_view prefix) {
  for (int i = 0; i < 2000; ++i) {
    if (l.saw(prefix)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Lines read off a socket until it ends.
std::vector<std::string> read_lines(tcp::socket& socket) {
  std::vector<std::string> lines;
  asio::streambuf buf;
  boost::system::error_code ec;
  for (;;) {
    asio::read_until(socket, buf, '\n', ec);
    if (ec) break;
    std::istream in(&buf);
    std::string line;
    std::getline(in, line);
    lines.push_back(std::move(line));
  }
  return lines;
}

// The core's side of a pairing confirms last, so it verifies first and owes
// the peer its confirmation; the session is closed at once.
TEST(PairingClose, TheConfirmationOwedToThePeerGoesOutWhenTheSessionClosesAtOnce) {
  test::SessionFixture f;
  auto core = f.open();
  auto core_events = std::make_shared<pairing::test::RecordingPairingListener>();
  core->nearby_pairing().set_listener(core_events);
  core->pairing->set_visibility(std::make_shared<AlwaysVisible>());
  auto bound = core->nearby_pairing().start_receiver(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  ASSERT_TRUE(bound) << bound.error().display();

  ::pn::test::IoThread io;
  auto peer = std::make_shared<PairingService>(system_clock(), nullptr);
  auto peer_events = std::make_shared<pairing::test::RecordingPairingListener>();
  peer->set_listener(peer_events);
  const auto me = pairing::test::device(7, "peer");
  auto session = pairing::new_session(pairing::PairingMode::Sas, me,
                                      pairing::EngineDeps{peer_events, peer->clock(), &peer->sas_counter()});
  const std::string id = session.pairing_id;
  auto ran = io.start([](std::shared_ptr<PairingService> svc, pairing::SendingSession s,
                         tcp::endpoint target) -> asio::awaitable<pairing::PumpOutcome> {
    tcp::socket socket(co_await asio::this_coro::executor);
    auto [ec] = co_await socket.async_connect(target, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(PnError::transport(ec.message()));
    co_return co_await pairing::run_on_tcp(std::move(svc), std::move(s), std::move(socket), target);
  }(peer, std::move(session), *bound));

  ASSERT_TRUE(eventually(*peer_events, "sas"));
  ASSERT_TRUE(eventually(*core_events, "sas"));
  const auto words = peer_events->last_words();
  ASSERT_TRUE(pairing::confirm_pairing(*peer, id, words));
  auto ceremony = core->pairing->ceremony_for(id);
  ASSERT_TRUE(ceremony);
  for (int i = 0; i < 2000 && !ceremony->engine->lock()->peer_confirmed(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(ceremony->engine->lock()->peer_confirmed());
  ceremony.reset();
  ASSERT_TRUE(core->nearby_pairing().confirm_sas(id, words));
  EXPECT_TRUE(core_events->saw("verified"));
  const std::string core_id = pairing::device_id_of(core->keystore().nearby_identity()->device_pub);
  f.session.reset();
  core.reset();

  ASSERT_EQ(ran.wait_for(20s), std::future_status::ready);
  auto outcome = ran.get();
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(*outcome, core_id);
  EXPECT_TRUE(peer_events->saw("verified"));
  EXPECT_TRUE(peer->record_for_peer(core_id));
}

// Deterministic form: the peer reads nothing until the close has begun, so
// the lines are still queued behind a full socket when it does.
TEST(PairingClose, LinesQueuedBehindAFullSocketAreWrittenBeforeTheRuntimeStops) {
  test::SessionFixture f;
  auto core = f.open();
  asio::io_context peer_ctx;
  tcp::acceptor acceptor(peer_ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  acceptor.set_option(asio::socket_base::receive_buffer_size(4096));  // the accepted socket inherits it
  tcp::socket mine(core->runtime().executor());
  mine.open(tcp::v4());
  mine.set_option(asio::socket_base::send_buffer_size(4096));
  mine.connect(acceptor.local_endpoint());
  tcp::socket theirs = acceptor.accept();

  constexpr int kLines = 3000;
  {
    auto wire = pairing::PairingLineWire::create(std::move(mine), std::nullopt);
    wire->track_outgoing(core->pairing->outgoing_lines);
    auto sender = wire->detached_sender();
    for (int i = 0; i < kLines; ++i) sender->send(pairing::NearbyPairConfirm{1, fmt::format("{:032x}", i), true});
  }
  // The socket holds a few kilobytes; most lines wait for the peer.
  EXPECT_FALSE(core->pairing->outgoing_lines->wait_drained(200ms));
  EXPECT_GT(core->pairing->outgoing_lines->pending(), 0u);

  auto reader = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(500ms);
    return read_lines(theirs);
  });
  auto lines = core->pairing->outgoing_lines;
  f.session.reset();
  core.reset();
  EXPECT_EQ(lines->pending(), 0u);
  // Every line whole; detached lines keep no order among themselves.
  auto got = reader.get();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kLines));
  std::vector<std::string> want;
  for (int i = 0; i < kLines; ++i)
    want.push_back(*pairing::encode_pairing_line(pairing::NearbyPairConfirm{1, fmt::format("{:032x}", i), true}));
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

// A ceremony's runner lets its wire go as soon as it sees the engine
// verified, which can be before the user's answer that verified it has
// queued its line. That confirmation still reaches the peer, and the wire
// closes once it is written.
TEST(PairingClose, ALineQueuedAfterTheRunnerLetTheWireGoStillReachesThePeer) {
  asio::io_context ctx;
  tcp::acceptor acceptor(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket mine(ctx);
  mine.connect(acceptor.local_endpoint());
  tcp::socket theirs = acceptor.accept();
  auto wire = pairing::PairingLineWire::create(std::move(mine), std::nullopt);
  auto sender = wire->detached_sender();
  wire.reset();
  const pairing::NearbyPairConfirm confirm{1, std::string(32, 'b'), true};
  sender->send(confirm);
  sender.reset();
  ctx.run();
  EXPECT_EQ(read_lines(theirs), std::vector<std::string>{*pairing::encode_pairing_line(confirm)});
}

// A line whose task never ran gives its place back when its runtime drops
// it, so a close never waits on it.
TEST(PairingClose, ALineDroppedUnrunWithItsRuntimeIsNoLongerPending) {
  auto lines = std::make_shared<pairing::OutgoingLines>();
  {
    asio::io_context ctx;
    tcp::acceptor acceptor(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket socket(ctx);
    socket.connect(acceptor.local_endpoint());
    auto wire = pairing::PairingLineWire::create(std::move(socket), std::nullopt);
    wire->track_outgoing(lines);
    wire->detached_sender()->send(pairing::NearbyPairConfirm{1, std::string(32, 'a'), true});
    EXPECT_EQ(lines->pending(), 1u);
  }
  EXPECT_EQ(lines->pending(), 0u);
  EXPECT_TRUE(lines->wait_drained(0ms));
}

}  // namespace
}  // namespace pn

// The mismatch lockout across a restart: a core whose user turned down a
// peer's words three times is opened again on a clock that starts afresh
// (a new process), and the same peer's right words are still refused until
// the lockout's time has run out.
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/ranges.h>

#include "core/services/pairing/pairing_fixtures.hpp"
#include "core/transports/lan/io_thread.hpp"
#include "services/pairing/live/confirm_cancel.hpp"
#include "services/pairing/live/sender.hpp"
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

// The core's pairing port on loopback, and its listener.
struct Core {
  Core(test::SessionFixture& f, OpenOptions options) : session(f.open(std::move(options))) {
    session->nearby_pairing().set_listener(events);
    session->pairing->set_visibility(std::make_shared<AlwaysVisible>());
    auto bound = session->nearby_pairing().start_receiver(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    EXPECT_TRUE(bound) << bound.error().display();
    if (bound) port = *bound;
  }
  std::shared_ptr<CoreSession> session;
  std::shared_ptr<pairing::test::RecordingPairingListener> events =
      std::make_shared<pairing::test::RecordingPairingListener>();
  tcp::endpoint port;
};

// The same peer device every time: its service and listener live across
// the core's restart.
struct Peer {
  ::pn::test::IoThread io;
  std::shared_ptr<PairingService> svc = std::make_shared<PairingService>(system_clock(), nullptr);
  std::shared_ptr<pairing::test::RecordingPairingListener> events =
      std::make_shared<pairing::test::RecordingPairingListener>();
  pairing::LocalIdentity me = pairing::test::device(7, "peer");
  Peer() { svc->set_listener(events); }

  // One "sas" pairing with the core, up to both sides showing the words.
  // The core ends its side of the previous one on a task of its own, after
  // the peer has: a ceremony still held there would turn this one away.
  std::pair<std::string, std::future<pairing::PumpOutcome>> begin(Core& core) {
    for (int i = 0; i < 2000 && !core.session->pairing->ceremonies().empty(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(core.session->pairing->ceremonies().empty());
    auto session = pairing::new_session(pairing::PairingMode::Sas, me,
                                        pairing::EngineDeps{events, svc->clock(), &svc->sas_counter()});
    std::string id = session.pairing_id;
    auto ran = io.start([](std::shared_ptr<PairingService> svc, pairing::SendingSession s,
                           tcp::endpoint target) -> asio::awaitable<pairing::PumpOutcome> {
      tcp::socket socket(co_await asio::this_coro::executor);
      auto [ec] = co_await socket.async_connect(target, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return std::unexpected(PnError::transport(ec.message()));
      co_return co_await pairing::run_on_tcp(std::move(svc), std::move(s), std::move(socket), target);
    }(svc, std::move(session), core.port));
    EXPECT_TRUE(eventually(*events, "sas " + id.substr(0, 4)));
    EXPECT_TRUE(eventually(*core.events, "sas " + id.substr(0, 4)));
    return {id, std::move(ran)};
  }
};

TEST(PairingLockout, ThreeMismatchesOutliveARestartOnAClockThatStartsAgain) {
  test::SessionFixture f;
  // The first run has been up for hours when its user turns the words down.
  f.advance(5h);
  Peer peer;
  {
    Core core(f, f.options());
    for (int round = 0; round < 3; ++round) {
      auto [id, ran] = peer.begin(core);
      ASSERT_TRUE(core.session->nearby_pairing().confirm_sas(id, std::vector<std::string>(6, "zoo")));
      ASSERT_EQ(ran.wait_for(20s), std::future_status::ready);
    }
    ASSERT_TRUE(core.events->saw("failed"));
    f.session.reset();
    ASSERT_TRUE(CoreSession::close(std::move(core.session)));
  }

  // A new process: its monotonic clock starts near zero, the wall clock
  // has moved on by a few seconds.
  auto later = std::make_shared<ManualClock>(f.clock->unix_now_ms() + 3000);
  OpenOptions options = f.options();
  options.clock = later;
  const auto right_words = [&](Core& core) {
    auto [id, ran] = peer.begin(core);
    const auto words = peer.events->last_words();
    EXPECT_TRUE(pairing::confirm_pairing(*peer.svc, id, words));
    EXPECT_TRUE(core.session->nearby_pairing().confirm_sas(id, words));
    EXPECT_EQ(ran.wait_for(20s), std::future_status::ready);
    return id;
  };
  {
    Core core(f, options);
    const auto id = right_words(core);
    EXPECT_TRUE(core.events->saw("failed " + id.substr(0, 4) + " VerificationFailed: nearby pairing: locked out"))
        << fmt::format("{}", fmt::join(core.events->calls(), "\n"));
    EXPECT_FALSE(core.events->saw("verified"));
    EXPECT_TRUE(core.session->pairing->record_peer_ids().empty());

    // Once the lockout's time has run out the same words pair.
    later->advance(std::chrono::milliseconds(pairing::kSasLockoutMs));
    const auto again = right_words(core);
    EXPECT_TRUE(eventually(*core.events, "verified " + again.substr(0, 4)))
        << fmt::format("{}", fmt::join(core.events->calls(), "\n"));
    EXPECT_EQ(core.session->pairing->record_peer_ids().size(), 1u);
    f.session.reset();
    ASSERT_TRUE(CoreSession::close(std::move(core.session)));
  }
}

}  // namespace
}  // namespace pn

// The foreground probe over loopback listeners, on an injected clock, and
// the live-receiver list it walks.

#include "services/sessions/listener_probe.hpp"

#include <gtest/gtest.h>

#include "core/transports/lan/io_thread.hpp"

namespace pn::sessions {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A receiver whose listener addresses are set by the test and which records what the probe asks of
// it. A null health gives the probe no control listener to try, and an empty data gives it no data
// listener.
class FakeReceiver final : public LiveReceiver {
 public:
  std::shared_ptr<ListenerHealth> health;
  std::optional<PeerAddr> data;
  int data_rebinds = 0;
  std::vector<std::string> stopped;
  std::shared_ptr<ListenerHealth> control_health() override { return health; }
  std::optional<PeerAddr> data_local_addr() override { return data; }
  void request_data_rebind() override { ++data_rebinds; }
  void stop_sessions_of(const std::vector<std::string>& peers) override {
    stopped.insert(stopped.end(), peers.begin(), peers.end());
  }
  std::vector<SessionCounts> session_counts() override { return {}; }
  void replace_rotation_notice(const ReceiverRotationNotice&) override {}
};

TEST(ForegroundProbe, LoopbackAnswersStayDeafListenersRebind) {
  test::IoThread io;
  auto clock = std::make_shared<ManualClock>();
  tcp::acceptor any(io.context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto open_port = any.local_endpoint().port();
  // Port 0 lets the system pick a free port. When the acceptor leaves the inner scope nothing
  // listens on that port any longer, so a connect to it is refused at once.
  std::uint16_t closed = 0;
  {
    tcp::acceptor gone(io.context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    closed = gone.local_endpoint().port();
  }
  test::BlackHole hole;

  struct Case {
    PeerAddr addr;
    std::optional<asio::ip::address_v4> lan;
    ProbeResult want;
    // True where the probe ends by its own time limit, so the test has to move the clock for it.
    bool advance;
  };
  const auto loopback = asio::ip::address_v4::loopback();
  const std::vector<Case> cases = {
      {PeerAddr(loopback, open_port), std::nullopt, ProbeResult::Answered, false},
      {PeerAddr(asio::ip::address_v4::any(), open_port), std::nullopt, ProbeResult::AnsweredOnLoopback, false},
      // With a LAN address an unspecified one is probed there, not on loopback.
      {PeerAddr(asio::ip::address_v4::any(), open_port), loopback, ProbeResult::Answered, false},
      {PeerAddr(asio::ip::address_v4::any(), closed), loopback, ProbeResult::Silent, false},
      {PeerAddr(loopback, closed), std::nullopt, ProbeResult::Silent, false},
      {PeerAddr(loopback, hole.port()), std::nullopt, ProbeResult::Silent, true},
  };
  for (const auto& c : cases) {
    auto got = io.start(probe_address(c.addr, c.lan, *clock));
    if (c.advance) {
      // The probe must already be asleep on the clock, or the advance could come before its timer
      // is set. The limit is 750 ms of clock time: at 749 the probe is still pending, and one more
      // millisecond ends it as Silent.
      clock->wait_for_sleepers(1);
      clock->advance(749ms);
      // These 50 ms are real time, a short watch that nothing completes early.
      ASSERT_EQ(got.wait_for(50ms), std::future_status::timeout);
      clock->advance(1ms);
    }
    ASSERT_EQ(got.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(got.get(), c.want) << c.addr;
  }

  // A sweep: the control listener on 0.0.0.0 answers on loopback and is
  // left alone; the deaf data listener is told to bind again; a receiver
  // without health gets only its data listener probed.
  ReceiverList list;
  auto a = std::make_shared<FakeReceiver>();
  a->health = std::make_shared<ListenerHealth>();
  a->health->set_addr(PeerAddr(asio::ip::address_v4::any(), open_port));
  a->data = PeerAddr(asio::ip::address_v4::loopback(), closed);
  auto b = std::make_shared<FakeReceiver>();
  b->data = PeerAddr(asio::ip::address_v4::loopback(), open_port);
  auto dropped = std::make_shared<FakeReceiver>();
  list.register_receiver(a);
  list.register_receiver(dropped);
  list.register_receiver(b);
  // The list does not keep its receivers alive. With the test's own reference gone, three
  // registrations leave two live entries.
  dropped.reset();
  EXPECT_EQ(list.live_receivers().size(), 2u);
  // The list and the clock come in as parameters, which live in the coroutine frame, while
  // captures would live in the lambda object. get() blocks until the sweep is over, so the
  // counters below are settled.
  io.start([](std::vector<std::shared_ptr<LiveReceiver>> live, std::shared_ptr<Clock> c) -> asio::awaitable<int> {
      co_await run_foreground_probe(std::move(live), nullptr, std::move(c));
      co_return 0;
    }(list.live_receivers(), clock)).get();
  EXPECT_FALSE(a->health->take_rebind());
  EXPECT_EQ(a->data_rebinds, 1);
  EXPECT_EQ(b->data_rebinds, 0);

  end_live_receivers({"peer-x"}, list);
  EXPECT_EQ(a->stopped, (std::vector<std::string>{"peer-x"}));
  EXPECT_EQ(b->stopped, (std::vector<std::string>{"peer-x"}));
}

}  // namespace
}  // namespace pn::sessions

#include "transports/awdl_mux/session.hpp"

#include <gtest/gtest.h>

#include "lane_rig.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"

namespace pn::awdl_mux {
namespace {

using namespace pn::test::lanes;
using pn::test::eventually;

std::string body_of(const std::optional<DecodedLaneFrame>& f) {
  if (!f || !std::holds_alternative<LaneData>(*f)) return "<not data>";
  const auto& b = std::get<LaneData>(*f).body;
  return std::string(b.begin(), b.end());
}
bool is_close_of(const std::optional<DecodedLaneFrame>& f, std::uint16_t lane) {
  return f && std::holds_alternative<LaneClose>(*f) && std::get<LaneClose>(*f).lane == lane;
}

struct Serving : ::testing::Test {
  Rig rig;
  Listener control;
  std::shared_ptr<AwdlMuxShared> s;
  void SetUp() override { s = spawn_session(rig.rt, rig.pair.a, awdl_mux::Serving{control.endpoint(), unused_endpoint()}); }
  void TearDown() override { s->tear_down(); }
};

TEST_F(Serving, ALanePumpsBothWaysAndEndsOnBothSides) {
  rig.send_raw(open_frame(5, EndpointKind::Control));
  Conn local = control.accept();
  ASSERT_TRUE(local.ok());
  rig.send_raw(data_frame(5, "hello"));
  rig.send_raw(data_frame(5, ""));  // writes nothing, keeps the lane
  rig.send_raw(data_frame(5, " there"));
  EXPECT_EQ(local.read(11), "hello there");
  rig.send_raw(data_frame(77, "for nobody"));  // an unknown lane's bytes are dropped
  rig.send_raw(close_frame(78));               // a close of a lane never opened changes nothing

  local.send(std::string("world"));
  EXPECT_EQ(body_of(rig.next_frame()), "world");

  // The local side ends: the peer is told, and the lane's writer shuts its direction.
  local.shut_write();
  EXPECT_TRUE(is_close_of(rig.next_frame(), 5));
  EXPECT_TRUE(local.ends_within());
  EXPECT_EQ(s->lane_count(), 0u);
  rig.send_raw(data_frame(5, "late"));  // dropped
  EXPECT_FALSE(s->closed());
}

TEST_F(Serving, EightLanesAreServedAndANinthOpenTearsTheBridgeDown) {
  test::LogCapture log;
  std::vector<Conn> locals;
  for (std::uint16_t lane = 1; lane <= 8; ++lane) {
    rig.send_raw(open_frame(lane, EndpointKind::Control));
    locals.push_back(control.accept());
    ASSERT_TRUE(locals.back().ok()) << lane;
  }
  ASSERT_TRUE(eventually([&] { return s->lane_count() == 8; }));
  EXPECT_FALSE(s->closed());
  rig.send_raw(open_frame(9, EndpointKind::Control));
  ASSERT_TRUE(eventually([&] { return s->closed(); }));
  EXPECT_EQ(log.with_message("tearing the awdl bridge down: the peer opened more lanes than a session can need").size(),
            1u);
  for (auto& c : locals) EXPECT_TRUE(c.ends_within());
  EXPECT_EQ(s->lane_count(), 0u);
}

TEST_F(Serving, AnOpenWithNothingListeningIsAnsweredWithACloseAndTheBridgeStays) {
  test::LogCapture log;
  rig.send_raw(open_frame(3, EndpointKind::Data));
  EXPECT_TRUE(is_close_of(rig.next_frame(), 3));
  auto warned = log.with_message("no local listener for an inbound Data lane: Connection refused");
  EXPECT_EQ(warned.size(), 1u);
  if (!warned.empty()) EXPECT_EQ(warned[0].target, "pn::wire::awdl");
  EXPECT_FALSE(s->closed());
  rig.send_raw(open_frame(4, EndpointKind::Control));
  EXPECT_TRUE(control.accept().ok());
}

TEST_F(Serving, AnOpenOfALiveIdReplacesTheEarlierLane) {
  rig.send_raw(open_frame(3, EndpointKind::Control));
  Conn first = control.accept();
  rig.send_raw(open_frame(3, EndpointKind::Control));
  Conn second = control.accept();
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_TRUE(first.ends_within());  // its writer ended and shut its direction
  rig.send_raw(data_frame(3, "to the new one"));
  EXPECT_EQ(second.read(14), "to the new one");
}

TEST(LaneSession, ProtocolViolationsTearTheWholeBridgeDown) {
  struct Case {
    const char* name;
    bool dialing;
    Bytes frame;
    const char* warn;  // nullptr: the end of the link, torn down without a word
  };
  const std::vector<Case> cases = {
      {"an open on a dialing bridge", true, open_frame(1, EndpointKind::Data),
       "tearing the awdl bridge down: a dialing bridge was asked to open a lane"},
      {"an unknown op", false, {0, 0, 0, 3, 0, 1, 9}, "tearing the awdl bridge down: unknown lane op"},
      {"a short frame", false, {0, 0, 0, 3}, "tearing the awdl bridge down: lane frame is shorter than its header"},
      {"a lying prefix", false, {0, 0, 0, 9, 0, 1, 1, 0}, "tearing the awdl bridge down: lane frame length prefix disagrees with the frame"},
      {"the end of the link", false, {}, nullptr},
  };
  for (const auto& c : cases) {
    test::LogCapture log;
    Rig rig;
    Listener control;
    auto s = spawn_session(rig.rt, rig.pair.a,
                           c.dialing ? BridgeRole{Dialing{}} : BridgeRole{awdl_mux::Serving{control.endpoint(), control.endpoint()}});
    if (c.warn) {
      rig.send_raw(c.frame);
    } else {
      rig.pair.b->close();
    }
    ASSERT_TRUE(eventually([&] { return s->closed(); })) << c.name;
    std::size_t tearing = 0;
    for (const auto& e : log.events())
      if (e.message.starts_with("tearing the awdl bridge down")) ++tearing;
    EXPECT_EQ(tearing, c.warn ? 1u : 0u) << c.name;
    if (c.warn) EXPECT_EQ(log.with_message(c.warn).size(), 1u) << c.name;
  }
}

TEST(LaneSession, TearDownIsOnceAndATaskTrackedAfterItIsAborted) {
  Rig rig;
  auto s = spawn_session(rig.rt, rig.pair.a, Dialing{});
  s->tear_down();
  s->tear_down();
  EXPECT_TRUE(s->closed());
  auto never = rig.rt->spawn([](std::shared_ptr<SafeRuntime> rt) -> boost::asio::awaitable<void> {
    (void)co_await rt->clock().sleep_for(std::chrono::hours(1));
  }(rig.rt));
  auto watch = never;  // a second handle to see it end
  s->track_task(std::move(never));
  EXPECT_TRUE(eventually([&] { return watch.is_finished(); }));
}

}  // namespace
}  // namespace pn::awdl_mux

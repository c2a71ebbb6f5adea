// The path guidance service alone: the page's verbs reach only the
// negotiations its registry holds, and its stop forgets them with their sinks.
#include "session/path_guidance/path_guidance.hpp"

#include <gtest/gtest.h>

namespace pn::path_guidance {
namespace {

TEST(PathGuidanceAlone, TheVerbsReachOnlyItsNegotiationsAndItsStopForgetsThem) {
  auto clock = std::make_shared<ManualClock>();
  PathGuidance guidance(clock);
  guidance.start();
  const std::string key = "c1000000000000000000000000000001";
  for (Status s : {guidance.choose(key, Lane::LanDirect, false), guidance.retry(key), guidance.decline(key)}) {
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), ErrorKind::InvalidArgument);
  }
  auto sink_alive = std::make_shared<int>(0);
  guidance.registry()->begin_negotiation(key, std::string("peer"),
                                         [sink_alive](const std::string&, const GuidedStep&) {});
  guidance.registry()->set_offered_lanes(key, {Lane::LanDirect});
  EXPECT_EQ(guidance.choose(key, Lane::ServerP2p, true).error().kind(), ErrorKind::InvalidArgument);
  ASSERT_TRUE(guidance.choose(key, Lane::LanDirect, false));
  EXPECT_EQ(guidance.view(key)->decided_lane, Lane::LanDirect);
  EXPECT_EQ(guidance.view(key)->peer_label, "peer");
  EXPECT_EQ(sink_alive.use_count(), 2);

  guidance.async_stop();
  EXPECT_FALSE(guidance.view(key));
  EXPECT_EQ(guidance.registry()->tracked_negotiations(), 0u);
  EXPECT_EQ(sink_alive.use_count(), 1);  // the sink went with its negotiation
}

}  // namespace
}  // namespace pn::path_guidance

#include "session/path_guidance/path_guidance.hpp"

#include <gtest/gtest.h>

#include "runtime/core_session/core_session.hpp"
#include "services/sessions/guidance/state.hpp"
#include "support/session_fixture.hpp"

namespace pn {
namespace {

// Two sessions in one process: what one session's sides negotiate is its
// own, the other session's path commands never reach it, and its close
// lets go of it.
TEST(PathGuidance, EachSessionKeepsItsOwnNegotiations) {
  test::SessionFixture fa, fb;
  auto a = fa.open();
  auto b = fb.open();
  ASSERT_TRUE(a && b);
  const std::string key = "c1000000000000000000000000000001";
  const std::shared_ptr<guidance::Registry> sides = a->guidance->registry();
  sides->begin_negotiation(key, std::string("peer"), [](const std::string&, const GuidedStep&) {});
  sides->set_offered_lanes(key, {Lane::LanDirect});

  for (Status s : {b->guidance->choose(key, Lane::LanDirect, false), b->guidance->retry(key), b->guidance->decline(key)}) {
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), ErrorKind::InvalidArgument);
  }
  EXPECT_FALSE(b->guidance->view(key));

  ASSERT_TRUE(a->guidance->choose(key, Lane::LanDirect, false));
  EXPECT_EQ(a->guidance->view(key)->decided_lane, Lane::LanDirect);
  EXPECT_EQ(a->guidance->view(key)->peer_label, "peer");
  EXPECT_EQ(b->guidance->registry()->tracked_negotiations(), 0u);

  a.reset();
  fa.session.reset();
  EXPECT_EQ(sides->tracked_negotiations(), 0u) << "the close forgets the session's negotiations";
}

}  // namespace
}  // namespace pn

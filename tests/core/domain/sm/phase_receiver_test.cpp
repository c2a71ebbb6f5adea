#include <chrono>

#include <gtest/gtest.h>

#include "domain/sm/phase_listener.hpp"

namespace pn::sm {
namespace {

using namespace std::chrono_literals;

TEST(PhaseReceiver, ABoundedWaitTellsATimeOutFromAClosedChannel) {
  auto [sender, receiver] = phase_channel();
  EXPECT_EQ(receiver.recv_for(1ms), std::nullopt);
  EXPECT_FALSE(receiver.is_closed());
  ASSERT_TRUE(sender.push(TransferPhaseRecord{"p", PeerPhase::Active, 7}));
  {
    PeerPhaseListener gone = std::move(sender);
  }
  // Queued records still come after the last sender went; then it is closed.
  EXPECT_FALSE(receiver.is_closed());
  EXPECT_EQ(receiver.recv_for(0ms), (PhaseRecord{TransferPhaseRecord{"p", PeerPhase::Active, 7}}));
  EXPECT_TRUE(receiver.is_closed());
  // A closed channel answers at once, whatever the bound.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(receiver.recv_for(std::chrono::hours(1)), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

}  // namespace
}  // namespace pn::sm

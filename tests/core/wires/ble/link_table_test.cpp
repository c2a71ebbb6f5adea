/*
 * Checks the BLE link table through the role state that owns it, on a clock moved by hand. Rows
 * are written by dial and inbound admissions or directly by transitions, then read back as state,
 * conn, generation and entry time. What the table holds also decides whether the role may resume
 * scanning and advertising, so the first test follows a peer from dial through hold to release.
 * The others cover admission limits, the phase records sent to a listener, and demotion.
 */
#include "wires/ble/link_table.hpp"

#include <gtest/gtest.h>

#include "domain/sm/phase_listener.hpp"

namespace pn::wires::ble {
namespace {

struct Table : ::testing::Test {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  // Members are built in declaration order: the clock must exist before the role takes it, and t
  // refers into the role.
  BleRoleState role{clock, 2, true, 1, false};
  BleLinkTable& t = role.links;
};

TEST_F(Table, HoldsKeepTheScanPausedUntilReleased) {
  ASSERT_TRUE(role.admit_dial("a"));
  EXPECT_FALSE(role.scanning);
  // An abandoned peer still counts as busy, so the role offers no idle radio actions and the scan
  // stays paused.
  t.transition("a", BleLinkState::Abandoned, RowFields{t.now_ms(), std::nullopt, 0, false}, "abandon");
  EXPECT_TRUE(t.is_busy());
  EXPECT_TRUE(role.idle_radio_actions(t.is_busy()).empty());
  // A dial to an abandoned peer is admitted afresh, with no hold.
  auto again = role.admit_dial("a");
  ASSERT_TRUE(again);
  EXPECT_FALSE(t.holds_dial("a"));
  // The abandoned row was written with generation 0, so a higher number shows that the new dial
  // got its own.
  EXPECT_GT(t.row("a")->generation, 0U);

  // A link that ends under a hold leaves an Abandoned row.
  t.transition("a", BleLinkState::Up, RowFields{t.now_ms(), std::string("c1"), 0, false}, "connected");
  t.link_end("a", "link-end");
  EXPECT_EQ(t.state_of("a"), BleLinkState::Abandoned);
  EXPECT_FALSE(t.row("a")->conn);
  // Releasing the hold removes the row altogether; only then is the table idle and the radio told
  // to start again.
  EXPECT_TRUE(t.release_hold("a"));
  EXPECT_FALSE(t.state_of("a"));
  EXPECT_EQ(role.idle_radio_actions(t.is_busy()),
            (RadioActions{RadioAction::StartScan, RadioAction::StartAdvertising}));
}

TEST_F(Table, InboundLinksMeetThePerPeerRuleAndTheCap) {
  ASSERT_TRUE(role.admit_dial("a"));
  EXPECT_EQ(t.admit_inbound("a", "c1", 1).error().message(),
            "a GATT link to this peer is already active (cross-connect)");
  // Ending the dial removes the row that blocked this peer, so the same inbound link is now
  // admitted.
  t.end("a", "cross-connect-abort");
  ASSERT_TRUE(t.admit_inbound("a", "c1", 1));
  EXPECT_TRUE(t.inbound_live("a"));
  EXPECT_EQ(t.count_central(), 0U);
  EXPECT_EQ(t.admit_inbound("b", "c2", 1).error().message(), "max concurrent BLE links reached (1)");
  // The conn id comes up for another peer: the first peer's row ends.
  ASSERT_TRUE(t.admit_inbound("b", "c1", 1));
  // The limit of 1 did not stop b, although a was live, because reusing c1 ended a's row.
  EXPECT_FALSE(t.state_of("a"));
  EXPECT_EQ(t.inbound_conns(), std::vector<std::string>{"c1"});
}

TEST_F(Table, RewritingAStateIsSilentAndKeepsItsEntryTime) {
  auto [tx, rx] = sm::phase_channel();
  sm::set_phase_listener(tx);
  t.transition("a", BleLinkState::Up, RowFields{std::nullopt, std::string("c1"), 0, false}, "connected");
  clock->advance(std::chrono::milliseconds(500));
  t.transition("a", BleLinkState::Up, RowFields{std::nullopt, std::string("c2"), 0, false}, "connected");
  EXPECT_EQ(*t.row("a")->conn, "c2");
  // The second write replaced the conn but kept the first entry time, 500 ms before the clock's
  // present reading.
  EXPECT_EQ(t.row("a")->entered_ms, clock->monotonic_ms() - 500);
  t.transition("a", BleLinkState::Unproven, RowFields{std::nullopt, std::string("c2"), 0, false}, "net-cost-changed");
  std::vector<std::string> phases;
  for (auto& r : rx.drain()) phases.push_back(std::get<sm::LinkStateRecord>(r).link_state);
  // Two writes of Up give one record, and Unproven is reported to the listener as up-auth.
  EXPECT_EQ(phases, (std::vector<std::string>{"up", "up-auth"}));
  // The listener is set by a free function, outside the fixture, so it must be cleared here.
  sm::set_phase_listener(std::nullopt);
}

TEST_F(Table, OnlyAProvenLinkIsDemotedAndItKeepsItsFields) {
  for (auto state : {BleLinkState::Dialing, BleLinkState::Up, BleLinkState::Unproven, BleLinkState::Abandoned}) {
    t.transition("a", state, RowFields{std::nullopt, std::string("c1"), 7, true}, "set");
    EXPECT_FALSE(t.demote("a", "net-cost-changed")) << link_state_name(state);
    EXPECT_EQ(t.state_of("a"), state);
  }
  EXPECT_FALSE(t.demote("missing", "net-cost-changed"));
  // Demoting an unknown peer must not create a row for it.
  EXPECT_FALSE(t.row("missing"));
  t.transition("a", BleLinkState::UpAuth, RowFields{std::nullopt, std::string("c1"), 7, true}, "authenticated");
  EXPECT_TRUE(t.demote("a", "exchange-stranded"));
  const auto* row = t.row("a");
  EXPECT_EQ(row->state, BleLinkState::Unproven);
  EXPECT_EQ(row->cause, "exchange-stranded");
  EXPECT_EQ(row->conn, "c1");
  EXPECT_EQ(row->generation, 7u);
  EXPECT_TRUE(row->inbound);
}

}  // namespace
}  // namespace pn::wires::ble

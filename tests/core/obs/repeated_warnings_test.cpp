#include "obs/log/repeated_warnings.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace pn::log {
namespace {

using namespace std::chrono_literals;

TEST(RepeatedWarnings, RunsOfOneKindAndSourceAreCountedAndTheirCountsLogged) {
  test::LogCapture logs;
  auto clock = std::make_shared<ManualClock>();
  RepeatedWarnings gate(clock, "pn::test");
  auto counts = [&] {
    std::vector<std::string> out;
    for (const auto& e : logs.events())
      out.push_back(*e.field("kind") + " " + *e.field("from") + " " + *e.field("repeats"));
    return out;
  };
  // The first is the caller's to log; its repeats are counted.
  EXPECT_TRUE(gate.admit("a", "x", "X"));
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(gate.admit("a", "x", "X"));
  gate.tick();
  EXPECT_TRUE(logs.events().empty());
  // Another source ends the run: its count comes out, the newcomer is logged.
  EXPECT_TRUE(gate.admit("a", "y", "Y"));
  EXPECT_EQ(counts(), (std::vector<std::string>{"a X 5"}));
  EXPECT_FALSE(gate.admit("a", "y", "Y"));
  clock->advance(RepeatedWarnings::kInterval);
  gate.tick();
  EXPECT_EQ(counts(), (std::vector<std::string>{"a X 5", "a Y 1"}));
  EXPECT_EQ(*logs.events().back().field("seconds"), "5");
  // A source quiet for the interval is logged in full again.
  EXPECT_TRUE(gate.admit("a", "y", "Y"));
  clock->advance(RepeatedWarnings::kInterval);
  EXPECT_TRUE(gate.admit("a", "y", "Y"));
  // Sources taking turns: full lines up to the budget, then one run for all.
  logs.clear();
  clock->advance(RepeatedWarnings::kInterval);
  std::size_t full = 0;
  for (int i = 0; i < 1000; ++i) full += gate.admit("b", i % 2 ? "p" : "q", i % 2 ? "P" : "Q");
  EXPECT_EQ(full, RepeatedWarnings::kFullLinesPerInterval);
  gate.flush();
  ASSERT_FALSE(logs.events().empty());
  EXPECT_EQ(counts().back(), fmt::format("b several sources {}", 1000 - RepeatedWarnings::kFullLinesPerInterval));
  // Another kind keeps a budget of its own.
  EXPECT_TRUE(gate.admit("c", "p", "P"));
  gate.flush();
  gate.flush();
  EXPECT_EQ(logs.events().size(), 1u) << "nothing more was pending";
}

}  // namespace
}  // namespace pn::log

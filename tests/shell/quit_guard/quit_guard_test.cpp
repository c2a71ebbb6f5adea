/*
 * Checks what the shell does when a window is closed or the app is asked to quit. JSON reports go
 * through the listener into a table with one row per window label, and request_quit reads that
 * table to choose between exiting at once and asking the host. The choice for a closing window
 * depends on its label and three flags. Focus changes are kept apart from all this, as a state and
 * a timestamp read through free functions.
 */
#include "shell/quit_guard/quit_guard.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace pn::desktop::quit_guard {
namespace {

TEST(RunningTransfers, KeepsOneRowPerLabelWithItsLatestCount) {
  RunningTransfers table;
  table.listener(R"({"label":"main","running":2})");
  EXPECT_TRUE(table.any_running());
  table.listener(R"({"label":"quicksend","running":0,"extra":true})");
  table.listener(R"({"label":"main","running":0})");
  // Three reports leave two rows, because the second one for main overwrites its 2 with 0. The
  // unknown key in the quicksend report does not make it unreadable.
  EXPECT_EQ(table.rows(), (std::vector<RunningRow>{{"main", 0}, {"quicksend", 0}}));
  EXPECT_FALSE(table.any_running());
  table.listener(R"({"running":1,"label":"quicksend"})");
  EXPECT_TRUE(table.any_running()) << "any window's count counts";
}

TEST(RunningTransfers, UnreadableReportsAreLoggedAndChangeNothing) {
  RunningTransfers table;
  table.listener(R"({"label":"main","running":1})");
  // Capturing starts after the valid report, so the nine events counted below belong to the nine
  // bad strings alone.
  pn::test::LogCapture logs;
  // Several of these carry a count of 0, which would clear the row if it got through; main staying
  // at 1 shows that a bad report is dropped whole. The last one repeats a key and is refused
  // although both values agree.
  for (const char* bad : {R"({"label":"main","running":-1})", R"({"label":"main","running":0.5})",
                          R"({"label":"main"})", R"({"running":0})", R"({"label":7,"running":0})",
                          R"({"label":"main","running":"0"})", "not json", "null",
                          R"({"label":"main","running":0,"running":0})"}) {
    table.listener(bad);
  }
  EXPECT_EQ(table.rows(), (std::vector<RunningRow>{{"main", 1}}));
  const auto events = logs.events();
  ASSERT_EQ(events.size(), 9u);
  for (const auto& e : events) {
    EXPECT_EQ(e.level, pn::log::Level::Warn);
    EXPECT_TRUE(e.message.starts_with("unreadable running-transfer report: ")) << e.message;
    EXPECT_EQ(e.target, "pn::desktop::quit_guard");
  }
}

TEST(CloseRequest, DecidesByWindowAndFlags) {
  struct Case {
    std::string label;
    CloseFlags flags;
    CloseAction want;
  };
  // The main window hides in the row with the first two flags set and the third clear; setting the
  // third as well turns that into a quit. For quicksend the flags make no difference in either
  // row, and an unknown label simply closes.
  const std::vector<Case> cases = {
      {"main", {false, false, false}, CloseAction::RequestQuit},
      {"main", {true, true, false}, CloseAction::Hide},
      {"main", {true, true, true}, CloseAction::RequestQuit},
      // An entry no tray host shows is no way back to a hidden window.
      {"main", {true, false, false}, CloseAction::RequestQuit},
      {"quicksend", {false, false, true}, CloseAction::Hide},
      {"quicksend", {true, true, false}, CloseAction::Hide},
      {"other", {true, true, false}, CloseAction::Close},
  };
  for (const Case& c : cases) EXPECT_EQ(on_close_requested(c.label, c.flags), c.want) << c.label;
}

struct FakeHost final : QuitHost {
  // Keeps the callback instead of calling it, so a test chooses when and how the question is
  // answered. It is empty until ask has run, and calling an empty std::function throws.
  std::function<void(bool)> pending;
  std::vector<int> exits;
  int asked = 0;
  void ask(std::function<void(bool)> answer) override {
    ++asked;
    pending = std::move(answer);
  }
  void exit_app(int code) override { exits.push_back(code); }
};

TEST(RequestQuit, ExitsAtOnceWithoutRunningTransfers) {
  RunningTransfers table;
  FakeHost host;
  request_quit(host, table);
  EXPECT_EQ(host.exits, std::vector<int>{0});
  // A count that rose to 2 and fell back to 0 must act like no report at all: the second request
  // exits without asking, too.
  table.listener(R"({"label":"main","running":2})");
  table.listener(R"({"label":"main","running":0})");
  request_quit(host, table);
  EXPECT_EQ(host.asked, 0);
  EXPECT_EQ(host.exits, (std::vector<int>{0, 0}));
}

TEST(RequestQuit, AsksWhileATransferRunsAndOnlyQuitAnywayExits) {
  RunningTransfers table;
  table.listener(R"({"label":"quicksend","running":1})");
  table.listener(R"({"label":"main","running":0})");
  FakeHost host;
  request_quit(host, table);
  ASSERT_EQ(host.asked, 1);
  EXPECT_TRUE(host.exits.empty()) << "request_quit returns before the answer";
  host.pending(false);
  EXPECT_TRUE(host.exits.empty());
  // Declining does not settle later requests: this one asks again and stores a new callback. As
  // exits was still empty after the first answer, the single 0 comes from the second.
  request_quit(host, table);
  host.pending(true);
  EXPECT_EQ(host.exits, std::vector<int>{0});
}

TEST(FocusRecord, TakesTheWallClockOfTheLastChange) {
  pn::ManualClock clock(1'700'000'000'000);
  on_focus_changed(false, clock);
  EXPECT_FALSE(window_focused().load());
  EXPECT_EQ(window_focus_changed_ms().load(), 1'700'000'000'000u);
  clock.advance(std::chrono::milliseconds(1500));
  on_focus_changed(true, clock);
  EXPECT_TRUE(window_focused().load());
  EXPECT_EQ(window_focus_changed_ms().load(), 1'700'000'001'500u);
  // The clock jumps back and the focus state stays true, yet the stamp becomes 0. It is therefore
  // written on each call, not just on a change of state, and does not hold on to the larger
  // earlier time.
  clock.set_unix_ms(0);
  on_focus_changed(true, clock);
  EXPECT_EQ(window_focus_changed_ms().load(), 0u);
}

}  // namespace
}  // namespace pn::desktop::quit_guard

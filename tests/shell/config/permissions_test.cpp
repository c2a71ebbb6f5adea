/*
 * Checks two fixed parts of the shell: the table saying which window may run which operation, and
 * the windows and icon the app is set up with. The permission tests walk the grant table itself,
 * then query check_shell_operation, where an empty result means allowed and a string carries the
 * refusal text. The icon is pinned through single pixels of its RGBA buffer.
 */
#include "shell/config/permissions.hpp"

#include <set>

#include <gtest/gtest.h>

#include "shell/config/app_context.hpp"

namespace pn::desktop::config {
namespace {

TEST(Permissions, TheTableGrantsNinetyFiveOperationsOnce) {
  std::set<std::string_view> names;
  // insert reports false for a name already in the set, so a duplicate row fails with its own
  // name; the size check afterwards catches rows added or dropped.
  for (const Grant& g : permission_table()) {
    EXPECT_TRUE(names.insert(g.operation).second) << g.operation;
    EXPECT_TRUE(g.quicksend) << g.operation;
  }
  EXPECT_EQ(names.size(), 95u);
}

TEST(Permissions, ChecksTheWindowAndTheOrigin) {
  struct Case {
    std::string op, label;
    bool local, allowed;
  };
  // The answer depends on the operation, the window and the origin together: window:hide passes
  // from quicksend but not from main, and dialog:message passes from main until the origin stops
  // being local.
  const std::vector<Case> cases = {
      {"window:hide", "quicksend", true, true},
      {"window:hide", "main", true, false},
      {"dialog:message", "main", true, true},
      {"dialog:open", "quicksend", true, true},
      {"event:emit", "main", true, true},
      {"event:listen", "quicksend", true, true},
      {"dialog:message", "main", false, false},
      {"dialog:message", "other", true, false},
      {"dialog:save", "main", true, false},
      {"dialog:ask", "main", true, false},
      {"dialog:confirm", "quicksend", true, false},
      {"window:show", "main", true, false},
      {"window:set_focus", "quicksend", true, false},
      {"window:set_title", "main", true, false},
      {"webview:set_zoom", "main", true, false},
      {"notification:notify", "main", true, false},
      {"new_core", "main", true, false},
  };
  for (const Case& c : cases) {
    const auto r = check_shell_operation(c.op, c.label, c.local);
    EXPECT_EQ(!r.has_value(), c.allowed) << c.op << " from " << c.label;
    if (r) {
      EXPECT_EQ(*r, "Command " + c.op + " not allowed by ACL");
    }
  }
}

TEST(AppContext, TwoWindowsAndTheIcon) {
  ASSERT_EQ(kWindows.size(), 2u);
  EXPECT_EQ(kWindows[0].label, "main");
  EXPECT_EQ(kWindows[0].title, "pellun");
  EXPECT_EQ(kWindows[1].title, "Quick send");
  EXPECT_FALSE(kWindows[1].visible);
  EXPECT_FALSE(kWindows[1].resizable);
  EXPECT_TRUE(kWindows[1].always_on_top);
  const Icon icon = default_window_icon();
  ASSERT_EQ(icon.rgba.size(), 4096u);
  // 4096 bytes are 32 x 32 pixels of four bytes, stored row by row. Pixel (16, 3) starts at (3 *
  // 32 + 16) * 4 = 448, and its alpha is three bytes further.
  const auto px = [&](int x, int y) { return &icon.rgba[(y * 32 + x) * 4]; };
  EXPECT_EQ(px(0, 0)[3], 0) << "transparent corner";
  EXPECT_EQ(px(16, 3)[3], 255);
  EXPECT_LT(px(16, 3)[0], 0x30) << "near-black body";
  EXPECT_GT(px(14, 12)[1], 0xd0) << "lime arrow, upper";
  EXPECT_GT(px(18, 20)[1], 0xd0) << "lime arrow, lower";
  // Each arrow is tall at its head and thin at its tail.
  EXPECT_GT(px(19, 9)[1], 0xd0) << "the upper head is on the right";
  EXPECT_LT(px(9, 9)[1], 0x40);
  EXPECT_GT(px(12, 22)[1], 0xd0) << "the lower head is on the left";
  EXPECT_LT(px(22, 22)[1], 0x40);
}

}  // namespace
}  // namespace pn::desktop::config

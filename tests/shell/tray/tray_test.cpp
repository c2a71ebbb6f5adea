/*
 * Checks the tray entry's progress ring, its menus and the path that updates take to reach them.
 * apply_progress_update turns a list into a ring icon and a progress menu, and a clear into the
 * default icon and the base menu. The paint queue runs such updates in order on a thread of its
 * own, and QueuedTrayPainter feeds it. FakeTray has no lock, so the queue tests destroy the queue
 * before they read what was recorded.
 */
#include "shell/tray/tray.hpp"

#include <cmath>
#include <future>

#include <gtest/gtest.h>

#include "platform/thread/os_thread.hpp"
#include "shell/tray/ring.hpp"
#include "shell/tray/tray_painter.hpp"

namespace pn::desktop::tray {
namespace {

// Pixels are four bytes each, row by row, with alpha last. On the 44-pixel-wide ring, (21, 4) has
// its alpha at (4 * 44 + 21) * 4 + 3 = 791.
std::uint8_t alpha(const RingImage& img, int x, int y) { return img[(y * kRingSize + x) * 4 + 3]; }

TEST(ProgressRing, ZeroIsAllTrack) {
  const RingImage img = paint_progress_ring(0);
  int drawn = 0;
  for (int y = 0; y < kRingSize; ++y)
    for (int x = 0; x < kRingSize; ++x) {
      // A fully covered track pixel has alpha 70 and an edge pixel less, so nothing may exceed it
      // at zero percent. The colour stays at 180 even on the edges, which fade through alpha
      // alone.
      EXPECT_LE(alpha(img, x, y), 70) << x << "," << y;
      if (alpha(img, x, y) > 0) {
        ++drawn;
        const std::uint8_t* px = &img[(y * kRingSize + x) * 4];
        EXPECT_EQ(px[0], 180);
        EXPECT_EQ(px[1], 180);
        EXPECT_EQ(px[2], 180);
      }
    }
  EXPECT_GT(drawn, 500);
  EXPECT_EQ(alpha(img, 21, 4), 70) << "on the ring, fully covered";
}

TEST(ProgressRing, HalfFillsTheRightHalfFromTheTop) {
  const RingImage img = paint_progress_ring(50);
  // Pixels centred on the middle of the ring (radius 16.25), away from the
  // top and bottom where the filled part meets the track.
  for (int y = 8; y < 36; ++y) {
    // The centre of pixels 0 to 43 is 21.5, and s is how far to either side the ring's middle lies
    // in this row. For y = 21, dy is -0.5 and s about 16.24, which gives column 38 on the right
    // and 5 on the left.
    const float dy = static_cast<float>(y) - 21.5f;
    const float s = std::sqrt(16.25f * 16.25f - dy * dy);
    EXPECT_EQ(alpha(img, static_cast<int>(std::lround(21.5f + s)), y), 255) << "right side, row " << y;
    EXPECT_EQ(alpha(img, static_cast<int>(std::lround(21.5f - s)), y), 70) << "left side, row " << y;
  }
}

TEST(ProgressRing, FullAndAboveAreTheSameWholeRing) {
  const RingImage full = paint_progress_ring(100);
  // Values above 100 are valid input and paint like 100, right up to 255, the largest a
  // std::uint8_t can hold.
  EXPECT_EQ(full, paint_progress_ring(150));
  EXPECT_EQ(full, paint_progress_ring(255));
  EXPECT_EQ(alpha(full, 21, 4), 255);
  EXPECT_EQ(alpha(full, 4, 21), 255);
  EXPECT_EQ(alpha(full, 21, 0), 0) << "top centre lies outside the ring";
  EXPECT_EQ(alpha(full, 21, 21), 0) << "the centre is empty";
  EXPECT_EQ(alpha(full, 0, 0), 0);
  // An edge pixel blends by coverage: between track and filled values.
  bool blended = false;
  for (int x = 0; x < kRingSize; ++x)
    if (alpha(full, x, 21) > 0 && alpha(full, x, 21) < 255) blended = true;
  EXPECT_TRUE(blended);
}

TEST(TrayMenu, ProgressItemsAboveASeparatorAndTheBaseMenu) {
  const std::vector<TrayProgressItem> items = {{"photo.jpg", 40}, {"notes.txt", 100}};
  const Menu menu = progress_menu(items);
  // Two progress rows, one separator and three base entries. The progress ids are numbered by
  // position, and tray_menu_handler does nothing for such an id.
  ASSERT_EQ(menu.size(), 6u);
  EXPECT_EQ(menu[0], (MenuItem{"paste-0", "photo.jpg \u2014 40%", false, false}));
  EXPECT_EQ(menu[1], (MenuItem{"paste-1", "notes.txt \u2014 100%", false, false}));
  EXPECT_TRUE(menu[2].separator);
  EXPECT_EQ(menu[3], (MenuItem{"quicksend", "Quick send", true, false}));
  EXPECT_EQ(menu[4], (MenuItem{"show", "Show window", true, false}));
  EXPECT_EQ(menu[5], (MenuItem{"quit", "Quit", true, false}));
  EXPECT_EQ(Menu(menu.begin() + 3, menu.end()), base_menu());
}

struct FakeTray final : TrayHost {
  bool tray = true;
  bool icon = true;
  std::vector<std::string> calls;
  std::vector<Menu> menus;
  std::string thread;
  bool has_tray() override { return tray; }
  bool has_default_icon() override { return icon; }
  void set_default_icon() override { calls.push_back("default-icon"); }
  void set_icon_rgba(std::span<const std::uint8_t> rgba, int w, int h) override {
    calls.push_back("ring " + std::to_string(w) + "x" + std::to_string(h) + " " + std::to_string(rgba.size()));
    // Records which thread painted, so that the queue test can tell the queue's own thread from
    // the caller's.
    thread = std::string(pn::current_thread_name());
  }
  void set_menu(Menu m) override {
    calls.push_back("menu " + std::to_string(m.size()));
    menus.push_back(std::move(m));
  }
};

TEST(ApplyProgressUpdate, ListsPaintTheRingAndClearRestores) {
  FakeTray host;
  apply_progress_update(host, TrayProgressList{{{"a", 10}}, 10});
  apply_progress_update(host, TrayProgressClear{});
  // The buffer holds 44 * 44 * 4 = 7744 bytes. The first menu has one progress row, the separator
  // and three base entries, the second just those three. In both updates the icon is set before
  // the menu.
  EXPECT_EQ(host.calls, (std::vector<std::string>{"ring 44x44 7744", "menu 5", "default-icon", "menu 3"}));
  EXPECT_EQ(host.menus.back(), base_menu());
}

TEST(ApplyProgressUpdate, ClearWithoutAnIconResetsOnlyTheMenuAndNoTrayDropsAll) {
  FakeTray host;
  host.icon = false;
  apply_progress_update(host, TrayProgressClear{});
  // A missing default icon skips the icon step alone; the menu still has to lose its progress
  // rows.
  EXPECT_EQ(host.calls, std::vector<std::string>{"menu 3"});
  host.calls.clear();
  host.tray = false;
  apply_progress_update(host, TrayProgressList{{{"a", 1}}, 1});
  apply_progress_update(host, TrayProgressClear{});
  EXPECT_TRUE(host.calls.empty());
}

TEST(PaintQueue, RunsJobsInOrderOnItsOwnThread) {
  // The jobs share ownership of the host, and the test's own pointer keeps it readable after the
  // queue is gone.
  auto host = std::make_shared<FakeTray>();
  {
    auto queue = make_paint_queue("tray-paint-test");
    for (std::uint8_t p : {10, 20, 30}) queue->push(host, TrayProgressList{{{"f", p}}, p});
    queue->push(host, TrayProgressClear{});
  }  // dropping the queue lets its thread finish the jobs and end
  // Three lists and one clear give four menus, so a waiting update is not merged into or replaced
  // by a newer one.
  ASSERT_EQ(host->menus.size(), 4u);
  EXPECT_EQ(host->menus[0][0].text, "f \u2014 10%");
  EXPECT_EQ(host->menus[2][0].text, "f \u2014 30%");
  EXPECT_EQ(host->menus[3], base_menu());
  EXPECT_EQ(host->thread, "tray-paint-test");
}

TEST(QueuedTrayPainter, TheEmittersUpdatesReachTheEntryInOrder) {
  auto host = std::make_shared<FakeTray>();
  {
    auto queue = make_paint_queue("tray-paint-test");
    QueuedTrayPainter painter(host, *queue);
    // The painter's input is one struct with a clear flag, while the queue is given
    // TrayProgressList or TrayProgressClear; converting between them is the painter's part. It is
    // declared after the queue it refers to and so is destroyed first.
    pn::desktop::TrayProgressUpdate list;
    list.items = {{"a.txt", 40}, {"b.bin", 100}};
    list.percent = 55;
    painter.paint(list);
    painter.paint({.clear = true});
  }
  ASSERT_EQ(host->menus.size(), 2u);
  EXPECT_EQ(host->menus[0][0].text, "a.txt \u2014 40%");
  EXPECT_EQ(host->menus[0][1].text, "b.bin \u2014 100%");
  EXPECT_EQ(host->menus[1], base_menu());
}

struct Actions final : TrayActions {
  std::vector<std::string> seen;
  void show_window(std::string_view label) override { seen.push_back("show " + std::string(label)); }
  void request_quit() override { seen.emplace_back("quit"); }
};

TEST(TrayMenuHandler, MapsItemIds) {
  Actions a;
  // Six ids produce three actions: the progress row, the empty id and the wrongly capitalised
  // "Show" are ignored without an error. The id "show" stands for the window labelled main.
  for (const char* id : {"show", "quicksend", "quit", "paste-0", "", "Show"}) tray_menu_handler(a, id);
  EXPECT_EQ(a.seen, (std::vector<std::string>{"show main", "show quicksend", "quit"}));
}

}  // namespace
}  // namespace pn::desktop::tray

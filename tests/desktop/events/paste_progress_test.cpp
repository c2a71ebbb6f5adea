/*
 * Feeds paste progress reports into a table with hand-picked times and checks when a tray update
 * comes back and what it holds. The pure helpers that turn rows into labels and percents are
 * tested directly. The last test goes through the emitting function, which broadcasts an event in
 * each case and touches the table only while the app has a tray. Times are plain millisecond
 * arguments, so the throttle is tested without waiting.
 */
#include <gtest/gtest.h>

#include "events/paste_progress.hpp"
#include "support/harness.hpp"

namespace pn::desktop {
namespace {

using Update = std::optional<TrayProgressUpdate>;

// The leading false is the clear flag: it is true only in the update that removes the last row.
TrayProgressUpdate items(std::vector<TrayProgressItem> list, std::uint8_t percent) {
  return TrayProgressUpdate{false, std::move(list), percent};
}

TEST(PasteProgress, NewAndFinishedFilesShowAtOnceAndTheLastOneClearsOnce) {
  PasteProgressTable t;
  EXPECT_EQ(t.report("c1", "a.txt", 100, 0, "started", 0), Update(items({{"a.txt", 0}}, 0)));
  // The total weighs files by size: (0 + 150) of (100 + 300) bytes is 37.5, cut to 37. Only 10 ms
  // have passed, but a new row is not throttled.
  EXPECT_EQ(t.report("c2", "b.txt", 300, 150, "progress", 10), Update(items({{"a.txt", 0}, {"b.txt", 50}}, 37)));
  // c1 done: a row left, shown at once.
  EXPECT_EQ(t.report("c1", "a.txt", 100, 100, "done", 20), Update(items({{"b.txt", 50}}, 50)));
  EXPECT_EQ(t.report("c2", "b.txt", 300, 300, "failed", 30), Update(TrayProgressUpdate{true, {}, 0}));
  EXPECT_FALSE(t.shown());
  // With no row left and nothing shown, a repeated end gives no second clear.
  EXPECT_EQ(t.report("c2", "b.txt", 300, 300, "done", 40), Update());
}

TEST(PasteProgress, AnUnchangedPercentRepaintsAtMostEvery200Ms) {
  PasteProgressTable t;
  ASSERT_TRUE(t.report("c", "f", 1000, 0, "started", 1000));
  EXPECT_EQ(t.report("c", "f", 1000, 1, "progress", 1100), Update());       // still 0%, too soon
  EXPECT_EQ(t.report("c", "f", 1000, 2, "progress", 1199), Update());
  // Exactly 200 ms after the paint at 1000 is enough, even with the percent still 0.
  EXPECT_EQ(t.report("c", "f", 1000, 3, "progress", 1200), Update(items({{"f", 0}}, 0)));
  EXPECT_EQ(t.report("c", "f", 1000, 20, "progress", 1201), Update(items({{"f", 2}}, 2)));  // percent moved
  EXPECT_EQ(t.report("c", "f", 1000, 21, "progress", 900), Update());       // a clock that went back
  // A "done" for an unknown item changes no row and is throttled like progress.
  EXPECT_EQ(t.report("zz", "", 0, 0, "done", 1300), Update());
  // The interval runs from the paint at 1201: 1300 is 99 ms later, 1401 is 200. The report at 900
  // did not move that start, or 1300 would have painted.
  EXPECT_EQ(t.report("zz", "", 0, 0, "done", 1401), Update(items({{"f", 2}}, 2)));
}

TEST(PasteProgress, BytesAreClampedToAKnownSizeAndPercentsCountWhole) {
  PasteProgressTable t;
  ASSERT_TRUE(t.report("a", "big", 100, 250, "progress", 0));
  ASSERT_TRUE(t.report("b", "unknown", 0, 500, "progress", 0));
  const auto rows = t.rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].bytes, 100u);
  EXPECT_EQ(rows[1].bytes, 500u);  // size 0: kept as reported
  // The 500 bytes of unknown size do not push the total past 100.
  EXPECT_EQ(events::tray_progress_percent(rows), 100);
  EXPECT_EQ(events::tray_progress_items(rows)[1].percent, 0);
  // A total size of zero gives 0 instead of a division by zero.
  EXPECT_EQ(events::tray_progress_percent({{"x", "n", 0, 7}}), 0);
  EXPECT_EQ(events::tray_progress_percent({}), 0);
  EXPECT_EQ(events::tray_progress_percent({{"x", "n", 3, 2}}), 66);
}

TEST(PasteProgress, LongNamesAreCutToThirtyNineCharactersAndAnEllipsis) {
  const std::string forty(40, 'a');
  const std::string accented = std::string(38, 'x') + "éé";  // 40 characters, 42 bytes
  const std::string long_accented = std::string(38, 'x') + "ééé";
  const auto labels = events::tray_progress_items(
      {{"1", forty, 0, 0}, {"2", forty + "b", 0, 0}, {"3", accented, 0, 0}, {"4", long_accented, 0, 0}});
  EXPECT_EQ(labels[0].label, forty);
  EXPECT_EQ(labels[1].label, std::string(39, 'a') + "…");
  // Length counts characters, not bytes: 42 bytes in 40 characters stay whole, and the cut below
  // never splits an é.
  EXPECT_EQ(labels[2].label, accented);
  EXPECT_EQ(labels[3].label, std::string(38, 'x') + "é…");
}

class Painter final : public TrayPainter {
 public:
  void paint(TrayProgressUpdate u) override { updates.push_back(std::move(u)); }
  std::vector<TrayProgressUpdate> updates;
};

TEST(PasteProgress, TheEventGoesOutWithOrWithoutATrayAndOnlyATrayKeepsTheTable) {
  test::RecordingApp app;
  ManualClock clock;
  PasteProgressTable table;
  events::emit_clipboard_paste_progress(app, "c", "f.bin", 10, 5, "progress", std::nullopt, table, clock);
  EXPECT_TRUE(table.rows().empty());
  auto painter = std::make_shared<Painter>();
  app.tray = painter;
  // A "failed" for an item the table never held paints nothing, so the one update below comes from
  // the third call.
  events::emit_clipboard_paste_progress(app, "c", "f.bin", 10, 10, "failed", "disk full", table, clock);
  events::emit_clipboard_paste_progress(app, "c", "f.bin", 10, 5, "progress", std::nullopt, table, clock);
  const auto events = app.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].payload,
            R"({"itemId":"c","name":"f.bin","size":10,"bytes":5,"phase":"progress","error":null})");
  EXPECT_EQ(events[1].payload,
            R"({"itemId":"c","name":"f.bin","size":10,"bytes":10,"phase":"failed","error":"disk full"})");
  // Not an attention event: no window request.
  EXPECT_EQ(app.log(), (std::vector<std::string>{"event:onClipboardPasteProgress", "event:onClipboardPasteProgress",
                                                  "event:onClipboardPasteProgress"}));
  ASSERT_EQ(painter->updates.size(), 1u);
  EXPECT_EQ(painter->updates[0], items({{"f.bin", 50}}, 50));
}

}  // namespace
}  // namespace pn::desktop

/*
 * Sends five kinds of clipboard event through the listener into a recording app, then compares the
 * name and JSON text of each page event with a table, in the order sent.
 */
#include "clipboard/desktop_listener.hpp"

#include <gtest/gtest.h>

#include "shell/clipboard/held_clip.hpp"
#include "support/harness.hpp"

namespace pn::desktop {
namespace {

TEST(DesktopClipboardListener, EveryClipEventReachesThePageWithItsPayload) {
  auto app = std::make_shared<test::RecordingApp>();
  ClipboardListener listener(app, {});
  namespace ev = pn::clipboard::event;
  // Only the name and size of a file show up in the payload, and a name with a folder in it is
  // passed on whole.
  FileMeta a;
  a.file_name = "docs/a.txt";
  a.size = 3;
  FileMeta b;
  b.file_name = "b.bin";
  b.size = 0;
  struct Case {
    pn::clipboard::ClipboardEvent event;
    std::string name, payload;
  };
  const Case cases[] = {
      // A remote text keeps an embedded NUL in its event.
      {ev::Text{"c1", "dev", std::string("a\0b", 3)}, "onClipboardText",
       R"({"clipId":"c1","originDevice":"dev","text":"a\u0000b"})"},
      {ev::FilesPending{"c2", "dev", {a, b}}, "onClipboardFilesPending",
       R"({"clipId":"c2","originDevice":"dev","files":[{"name":"docs/a.txt","size":3},{"name":"b.bin","size":0}]})"},
      {ev::FilesReady{"c3", {"/d/clipboard/c3/a.txt"}}, "onClipboardFilesReady",
       R"({"clipId":"c3","localPaths":["/d/clipboard/c3/a.txt"],"folders":0})"},
      {ev::Failed{"c4", "clip-publish-failed: too big"}, "onClipboardFailed",
       R"({"clipId":"c4","error":"clip-publish-failed: too big"})"},
      {ev::HistoryChanged{}, "onClipboardHistoryChanged", "null"},
  };
  for (const auto& c : cases) listener.on_clipboard_event(c.event);
  const auto events = app->events();
  // Stops the test on a wrong count, since the loop below indexes cases by the position of each
  // recorded event.
  ASSERT_EQ(events.size(), std::size(cases));
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].name, cases[i].name);
    EXPECT_EQ(events[i].payload, cases[i].payload);
  }
  // None of them is an attention event.
  const auto log = app->log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "show"), 0);
}

}  // namespace
}  // namespace pn::desktop

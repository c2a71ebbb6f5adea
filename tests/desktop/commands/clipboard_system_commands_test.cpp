// The clipboard and notification commands that reach the system: the
// listener's registration, the consent marker, the page's copies and
// reads, OS notifications and the save into a picked folder.

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "clipboard/desktop_listener.hpp"
#include "clipboard/focus.hpp"
#include "runtime/core_session/core_session.hpp"
#include "support/harness.hpp"
#include "support/session_fixture.hpp"

namespace pn::desktop {
namespace {

using test::Harness;

std::string clipboard_system_commands_slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void expect_error(const Reply& r, std::string_view code, std::string_view message) {
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value.value("code", ""), code) << r.value.dump();
  EXPECT_NE(r.value.value("message", "").find(message), std::string::npos) << r.value.dump();
}

TEST(ClipboardSystemCommands, TheConsentMarkerHoldsNineBytesAndTheFlagFollowsIt) {
  clipboard::reset_focus_for_tests();
  ::unsetenv("DISPLAY");  // nothing to watch in this process
  pn::test::SessionFixture f;
  auto core = f.open();
  Harness h;
  const auto marker = f.data_dir() / "clipboard-files-auto-sync";

  // Before new_core: no data directory, no core.
  expect_error(h.call("clipboard_set_files_auto_sync", R"({"enabled":true})"), "Internal", "core not initialised");
  expect_error(h.call("register_clipboard_listener"), "Internal", "core not initialised (call new_core first)");
  *h.state().session.lock() = core;
  *h.state().app_dir.lock() = f.data_dir();

  // A marker from an earlier run counts only once a listener is registered.
  f.write_file("clipboard-files-auto-sync", "accepted\n");
  EXPECT_EQ(h.call("clipboard_files_auto_sync").value, Json(false));
  ASSERT_TRUE(h.call("register_clipboard_listener").ok);
  EXPECT_EQ(h.call("clipboard_files_auto_sync").value, Json(true));
  EXPECT_TRUE(clipboard::focus_allows_clipboard(1));

  ASSERT_TRUE(h.call("clipboard_set_files_auto_sync", R"({"enabled":false})").ok);
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(h.call("clipboard_files_auto_sync").value, Json(false));
  EXPECT_FALSE(clipboard::focus_allows_clipboard(1));
  ASSERT_TRUE(h.call("clipboard_set_files_auto_sync", R"({"enabled":false})").ok);  // absent counts as deleted
  ASSERT_TRUE(h.call("clipboard_set_files_auto_sync", R"({"enabled":true})").ok);
  EXPECT_EQ(clipboard_system_commands_slurp(marker), "accepted\n");
  EXPECT_EQ(h.call("clipboard_files_auto_sync").value, Json(true));

  // A marker that cannot be written leaves the flag as it was.
  std::filesystem::remove(marker);
  std::filesystem::create_directories(marker / "in-the-way");
  expect_error(h.call("clipboard_set_files_auto_sync", R"({"enabled":false})"), "Io", "persist clipboard consent: ");
  EXPECT_EQ(h.call("clipboard_files_auto_sync").value, Json(true));

  // A second registration swaps the listener the core calls.
  auto first = core->clipboard->listener();
  ASSERT_TRUE(h.call("register_clipboard_listener").ok);
  EXPECT_NE(core->clipboard->listener(), first);
  EXPECT_EQ(core->clipboard->listener(), std::static_pointer_cast<pn::clipboard::ClipboardListener>(
                                             *h.state().clipboard_listener.lock()));
  clipboard::reset_focus_for_tests();
}

TEST(ClipboardSystemCommands, WithoutADisplayACopySaysNothingWasCopiedAndReadsAreEmpty) {
  Harness h;
  // Nothing was put anywhere: the page hears so, not "Copied".
  for (const char* args : {R"({"text":"a password"})", R"({"text":""})"})
    expect_error(h.call("clipboard_copy_text", args), "Io", "copy text: no system clipboard to put it on");
  EXPECT_EQ(h.call("clipboard_read_text").value, Json(""));
  EXPECT_FALSE(h.call("clipboard_copy_text", "{}").ok);
}

TEST(ClipboardSystemCommands, ANotificationNeedsAllFourTextsAndReportsARefusal) {
  Harness h;
  EXPECT_EQ(h.call("os_notify", R"({"kind":"k","tag":"t","title":"","body":""})").value, Json(nullptr));
  EXPECT_EQ(h.call("os_notify", R"({"kind":"k","tag":"t","title":"Saved","body":"a.txt"})").value, Json(nullptr));
  EXPECT_EQ(h.app->notifications,
            (std::vector<std::pair<std::string, std::string>>{{"", ""}, {"Saved", "a.txt"}}));
  const Reply no_tag = h.call("os_notify", R"({"kind":"k","title":"x","body":"y"})");
  EXPECT_FALSE(no_tag.ok);
  EXPECT_EQ(no_tag.value, Json("invalid args `tag` for command `os_notify`: command os_notify missing required key tag"));
  h.app->refused_notification = "no notification server";
  const Reply refused = h.call("os_notify", R"({"kind":"k","tag":"t","title":"x","body":"y"})");
  EXPECT_EQ(refused.value, test::desktop_error("Internal", "notification refused: no notification server"));
  EXPECT_EQ(h.app->notifications.size(), 2u);
}

TEST(ClipboardSystemCommands, ASaveAsksForTheFolderFirstAndChecksItBeforeTheClip) {
  pn::test::SessionFixture f;
  auto core = f.open();
  Harness h;
  expect_error(h.call("clipboard_save_pick", R"({"key":"k"})"), "Internal", "core not initialised (call new_core first)");
  EXPECT_EQ(h.app->folder_dialogs, 0);
  *h.state().session.lock() = core;
  const auto folder = f.scratch_dir() / "picked";
  std::filesystem::create_directories(folder);
  f.write_file("plain.txt", "x");

  struct Case {
    std::optional<PickedFile> pick;
    bool ok;
    std::string code, message;
  };
  const Case cases[] = {
      // Cancelled: null, and the clip is not even looked up.
      {std::nullopt, true, "", ""},
      {PickedFile{"", "not a local folder: sftp://h/x"}, false, "InvalidArgument",
       "that folder is not usable: not a local folder: sftp://h/x"},
      {PickedFile{(f.scratch_dir() / "missing").string(), {}}, false, "InvalidArgument", "that folder is not available: "},
      {PickedFile{(f.data_dir() / "plain.txt").string(), {}}, false, "InvalidArgument",
       std::filesystem::canonical(f.data_dir() / "plain.txt").string() + " is not a folder"},
      {PickedFile{(folder / "." / "..").string() + "/picked", {}}, false, "InvalidArgument",
       "no streamable clipboard clip unknown-key"},
  };
  int dialogs = 0;
  for (const auto& c : cases) {
    h.app->picks = {c.pick};
    const Reply r = h.call("clipboard_save_pick", R"({"key":"unknown-key"})");
    EXPECT_EQ(h.app->folder_dialogs, ++dialogs);
    if (c.ok) {
      EXPECT_TRUE(r.ok) << r.value.dump();
      EXPECT_EQ(r.value, Json(nullptr));
    } else {
      expect_error(r, c.code, c.message);
    }
  }
}

}  // namespace
}  // namespace pn::desktop

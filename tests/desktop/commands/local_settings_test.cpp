// The local settings through the page's commands: the retention window, the
// auto-lock window, the history's clearing, the app PIN and the background
// marker, with the texts and files the page and the next start read.
#include <fstream>

#include <gtest/gtest.h>

#include "session/share/share_links.hpp"
#include "state/core_state.hpp"
#include "support/harness.hpp"
#include "support/session_fixture.hpp"
#include "session/settings/settings_service.hpp"
#include "session/share/share_links_service.hpp"
#include "support/temp_dir.hpp"

namespace pn::desktop {
namespace {

using test::desktop_error;
using test::Harness;

const Json kLocalSettingsNotInitialised = desktop_error("Internal", "core not initialised (call new_core first)");

struct LocalSettingsOpened {
  LocalSettingsOpened() {
    *h.state().session.lock() = core;
    EXPECT_EQ(h.call("register_transfer_offer_listener").value, Json(nullptr));
  }
  std::vector<std::string> events() {
    std::vector<std::string> names;
    for (const auto& e : h.app->events()) names.push_back(e.name);
    return names;
  }
  pn::test::SessionFixture f;
  std::shared_ptr<CoreSession> core = f.open();
  Harness h;
};

TEST(LocalSettingsCommands, BeforeTheCoreEverySetterSaysSoEvenForAValueOutOfRange) {
  Harness h;
  for (const auto& [command, args] : std::vector<std::pair<std::string, std::string>>{
           {"set_auto_delete_days", R"({"days":0})"},
           {"set_auto_lock_minutes", R"({"minutes":0})"},
           {"set_read_receipts", R"({"on":true})"},
           {"set_presence_online", R"({"on":true})"},
           {"set_app_pin", R"({"pin":"12"})"},
           {"verify_app_pin", R"({"pin":"1234"})"},
           {"clear_app_pin", "{}"},
           {"transfer_history_clear", "{}"},
           {"transfer_history_delete", R"({"id":"x"})"},
           {"mark_transfer_seen", R"({"transferId":"x"})"},
           {"share_list", "{}"}}) {
    EXPECT_EQ(h.call(command, args).value, kLocalSettingsNotInitialised) << command;
  }
}

TEST(LocalSettingsCommands, TheWindowsAreBoundedWithTheirTextsAndNullTurnsThemOff) {
  LocalSettingsOpened o;
  const struct {
    const char* command;
    const char* args;
    Json answer;
  } cases[] = {
      {"set_auto_delete_days", R"({"days":0})",
       desktop_error("InvalidArgument", "auto-delete window must be 1..=3650 days, got 0", "E-1001")},
      {"set_auto_delete_days", R"({"days":3651})",
       desktop_error("InvalidArgument", "auto-delete window must be 1..=3650 days, got 3651", "E-1001")},
      {"set_auto_delete_days", R"({"days":3650})", Json(nullptr)},
      {"set_auto_delete_days", R"({"days":null})", Json(nullptr)},
      {"set_auto_lock_minutes", R"({"minutes":1441})",
       desktop_error("InvalidArgument", "auto-lock window must be 1..=1440 minutes, got 1441", "E-1001")},
      {"set_auto_lock_minutes", R"({"minutes":1})", Json(nullptr)},
      {"set_auto_lock_minutes", "{}", Json(nullptr)},
  };
  for (const auto& c : cases) EXPECT_EQ(o.h.call(c.command, c.args).value, c.answer) << c.command << c.args;
  EXPECT_EQ(o.f.read_file("retention_prefs.json"), R"({"auto_delete_days":null})");
  EXPECT_EQ(o.h.call("auto_delete_days").value, Json(nullptr));
  EXPECT_EQ(o.h.call("auto_lock_minutes").value, Json(nullptr));
  // Too big for 32 bits: refused before the body, as a plain text.
  const Json big = o.h.call("set_auto_lock_minutes", R"({"minutes":4294967296})").value;
  ASSERT_TRUE(big.is_string()) << big;
  EXPECT_TRUE(big.get<std::string>().starts_with("invalid args `minutes` for command `set_auto_lock_minutes`: "));
  // Every accepted change told the page once.
  EXPECT_EQ(o.events(), std::vector<std::string>(4, "onSettingsChanged"));
}

TEST(LocalSettingsCommands, ClearingThreeRecordsWritesAnEmptyHistoryAndTellsThePageOnce) {
  LocalSettingsOpened o;
  EXPECT_EQ(o.h.call("transfer_history_clear").value, Json(nullptr));
  EXPECT_TRUE(o.events().empty());
  for (const char* id : {"a", "b", "c"}) {
    TransferHistoryRecord r;
    r.id = id;
    o.core->transfer_history->records.lock()->push_back(r);
  }
  EXPECT_EQ(o.h.call("transfer_history_delete", R"({"id":"A"})").value,
            desktop_error("InvalidArgument", "no transfer record A", "E-1001"));
  EXPECT_EQ(o.h.call("transfer_history_clear").value, Json(nullptr));
  EXPECT_EQ(o.f.read_file("transfer_history.json"), R"({"records":[]})");
  EXPECT_EQ(o.events(), std::vector<std::string>{"onTransferHistoryChanged"});
}

TEST(LocalSettingsCommands, APinIsSetVerifiedAndClearedWithoutAskingForTheOldOne) {
  LocalSettingsOpened o;
  EXPECT_EQ(o.h.call("verify_app_pin", R"({"pin":"1234"})").value,
            desktop_error("InvalidArgument", "app-pin-not-set: no app PIN on this device", "E-1001"));
  EXPECT_EQ(o.h.call("set_app_pin", R"({"pin":"123"})").value,
            desktop_error("InvalidArgument", "app PIN must be 4..=64 characters", "E-1001"));
  ASSERT_EQ(o.h.call("set_app_pin", R"({"pin":"2468"})").value, Json(nullptr));
  EXPECT_EQ(o.h.call("app_pin_set").value, Json(true));
  // Neither the PIN nor anything derived leaves as an answer.
  EXPECT_EQ(o.h.call("verify_app_pin", R"({"pin":"0000"})").value, Json(false));
  EXPECT_EQ(o.h.call("verify_app_pin", R"({"pin":"2468"})").value, Json(true));
  const std::string stored = o.f.read_file("app_settings.json");
  EXPECT_EQ(stored.find("2468"), std::string::npos);
  EXPECT_EQ(o.h.call("set_app_pin", R"({"pin":"1357"})").value, Json(nullptr));
  EXPECT_EQ(o.h.call("clear_app_pin").value, Json(nullptr));
  EXPECT_EQ(o.h.call("clear_app_pin").value, Json(nullptr));
  EXPECT_EQ(o.h.call("app_pin_set").value, Json(false));
  // Set, set, clear, clear tell the page; the verifications do not.
  EXPECT_EQ(o.events(), std::vector<std::string>(4, "onSettingsChanged"));
}

TEST(ShareCommands, TheListLeavesOutWhatExpiresNowAndKeepsRevokedShares) {
  LocalSettingsOpened o;
  const std::int64_t now = o.f.clock->unix_now_ms();
  auto links = o.core->shares().links();
  // As a creation records them: one expiring this millisecond, one later.
  ASSERT_TRUE(links->record_created({"https://x/s/a", "pw", "a", {"a.txt"}, {1}, now + 1}, now - 10));
  ASSERT_TRUE(links->record_created({"https://x/s/b", "pw", "b", {"b.txt"}, {2}, now + 60'000}, now - 10));
  ASSERT_TRUE(links->record_revoked("b"));
  o.f.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(o.h.call("share_list").value.dump(),
            R"([{"share_id":"b","names":["b.txt"],"sizes":[2],"expires_ms":)" + std::to_string(now + 60'000) +
                R"(,"revoked":true}])");
}

void put(const std::filesystem::path& p, std::size_t bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(bytes, 'x');
}

TEST(StorageCommands, UsageCountsReceivedAndStagedFilesAndClearingKeepsWhatAClipMayNeed) {
  LocalSettingsOpened o;
  namespace fs = std::filesystem;
  *o.h.state().app_dir.lock() = o.f.data_dir();
  const fs::path downloads = o.f.dir / "dl";
  ASSERT_TRUE(o.core->settings().set_download_dir(downloads, 0));
  EXPECT_EQ(o.h.call("storage_usage").value.dump(),
            R"({"received_bytes":0,"received_files":0,"staged_bytes":0,"staged_files":0})");
  EXPECT_EQ(o.h.call("clear_staged_cache").value, Json(0));

  put(downloads / "a.bin", 10);
  fs::path deep = downloads;
  for (int i = 0; i < 20; ++i) deep /= "d";
  put(deep / "too-deep.bin", 5);  // below the walk's 16 levels
  const fs::path outbound = o.f.data_dir() / "clipboard-outbound";
  put(outbound / "one", 100);
  put(outbound / "two", 250);
  put(outbound / "sub" / "three", 1000);  // not a file directly inside
  const fs::path clips = o.f.data_dir() / "clipboard";
  const std::string old_clip(32, 'a'), new_clip(32, 'b');
  put(clips / old_clip / "f", 40);
  put(clips / "loose.txt", 7);
  EXPECT_EQ(o.h.call("storage_usage").value.dump(),
            R"({"received_bytes":10,"received_files":1,"staged_bytes":397,"staged_files":4})");

  // Fifteen minutes on, the old clip's folder goes; one staged since stays.
  o.f.advance(std::chrono::hours(24 * 365 * 3));
  put(clips / new_clip / "g", 60);
  const auto now = std::chrono::file_clock::from_sys(std::chrono::sys_time<std::chrono::milliseconds>(
      std::chrono::milliseconds(o.f.clock->unix_now_ms())));
  fs::last_write_time(clips / new_clip / "g", now);
  fs::last_write_time(clips / new_clip, now);
  EXPECT_EQ(o.h.call("clear_staged_cache").value, Json(350 + 40));
  EXPECT_FALSE(fs::exists(outbound));
  EXPECT_FALSE(fs::exists(clips / old_clip));
  EXPECT_TRUE(fs::exists(clips / new_clip / "g"));
  EXPECT_TRUE(fs::exists(clips / "loose.txt"));
  EXPECT_EQ(o.h.call("storage_usage").value.dump(),
            R"({"received_bytes":10,"received_files":1,"staged_bytes":67,"staged_files":2})");
}

TEST(BackgroundCommands, TheMarkerHoldsExactlyItsLineWhileClosingQuits) {
  Harness h;
  QUIT_ON_CLOSE.store(false);
  EXPECT_EQ(h.call("get_run_in_background").value, Json(true));
  EXPECT_EQ(h.call("set_run_in_background", R"({"enabled":false})").value,
            desktop_error("Internal", "core not initialised"));
  EXPECT_FALSE(QUIT_ON_CLOSE.load());
  pn::test::TempDir dir;
  *h.state().app_dir.lock() = dir.path();
  ASSERT_EQ(h.call("set_run_in_background", R"({"enabled":false})").value, Json(nullptr));
  std::ifstream in(dir / "quit-on-close", std::ios::binary);
  const std::string marker((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(marker, "quit-on-close\n");
  EXPECT_EQ(h.call("get_run_in_background").value, Json(false));
  ASSERT_EQ(h.call("set_run_in_background", R"({"enabled":true})").value, Json(nullptr));
  ASSERT_EQ(h.call("set_run_in_background", R"({"enabled":true})").value, Json(nullptr));
  EXPECT_FALSE(std::filesystem::exists(dir / "quit-on-close"));
  EXPECT_EQ(h.call("get_run_in_background").value, Json(true));
}

TEST(BackgroundCommands, PermissionsSayWhatThisDesktopGivesAndPanesAreNamedExactly) {
  Harness h;
  EXPECT_EQ(h.call("permission_status").value.dump(),
            R"([{"key":"notifications","status":"unknown"},{"key":"local-network","status":"granted"},)"
            R"({"key":"bluetooth","status":"unsupported"},{"key":"camera","status":"denied"}])");
  EXPECT_EQ(h.call("open_system_settings", R"({"pane":"Bluetooth"})").value,
            desktop_error("InvalidArgument", "unknown settings pane: Bluetooth"));
  EXPECT_EQ(h.call("grant_settings_supported").value, Json(false));
  EXPECT_EQ(h.call("open_grant_settings").value,
            desktop_error("InvalidArgument", "no permission page on this host"));
  for (const char* url : {"HTTPS://x", "ftp://x", "file:///etc/passwd", "", "javascript:alert(1)"})
    EXPECT_EQ(h.call("open_external", Json{{"url", url}}.dump()).value,
              desktop_error("InvalidArgument", "only http(s) URLs can be opened"))
        << url;
}

}  // namespace
}  // namespace pn::desktop

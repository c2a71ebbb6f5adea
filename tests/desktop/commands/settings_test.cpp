/*
 * Checks the settings getters against an open session and the error-journal commands against a
 * journal in a temporary directory. The getters are read at their defaults, changed through the
 * settings service and read again. Most journal tests skip the harness: they write lines by hand
 * or through append_client_entry, then read the file back. Time comes from a manual clock, so an
 * entry's fate depends on the calls and clock steps before it. The level test uses the harness and
 * the shared journal level, which it has to put back.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "commands/settings.hpp"
#include "obs/journal/error_journal.hpp"
#include "support/harness.hpp"
#include "support/session_fixture.hpp"
#include "session/settings/settings_service.hpp"
#include "support/temp_dir.hpp"

namespace pn::desktop {
namespace {

using test::Harness;
namespace journal = obs::journal;

TEST(SettingsGetters, AnswerTheDefaultsThenWhatTheSettingsHold) {
  pn::test::SessionFixture f;
  Harness h;
  auto core = f.open();
  *h.state().session.lock() = core;
  EXPECT_EQ(h.call("presence_online").value, Json(true));
  EXPECT_EQ(h.call("read_receipts").value, Json(false));
  // A limit that isn't set is answered as null, not as 0.
  EXPECT_EQ(h.call("auto_lock_minutes").value, Json(nullptr));
  EXPECT_EQ(h.call("app_pin_set").value, Json(false));
  EXPECT_EQ(h.call("auto_delete_days").value, Json(nullptr));

  // Written through the service and read back through the commands, so both must be looking at the
  // same session.
  ASSERT_TRUE(core->settings().set_read_receipts(true));
  ASSERT_TRUE(core->settings().set_auto_lock_minutes(15));
  ASSERT_TRUE(core->settings().set_auto_delete_days(30));
  ASSERT_TRUE(core->settings().update_app_settings([](AppPrefs& p) {
    p.presence_online = false;
    // Locked out after failed attempts: still a PIN.
    p.pin = PinRecord{std::string(32, 'a'), std::string(64, 'b'), 5, 4'000'000'000};
  }));
  EXPECT_EQ(h.call("presence_online").value, Json(false));
  EXPECT_EQ(h.call("read_receipts").value, Json(true));
  EXPECT_EQ(h.call("auto_lock_minutes").value, Json(15));
  EXPECT_EQ(h.call("auto_delete_days").value, Json(30));
  // Only whether there is one: neither salt nor hash.
  EXPECT_EQ(h.call("app_pin_set").value, Json(true));
}

// A journal directory of the test's own, on a manual clock.
struct JournalFixture {
  JournalFixture()
      : clock(std::make_shared<ManualClock>(1'750'000'000'000)),
        journals(journal::JournalsOptions{clock, &metrics, /*manual_trace_writer=*/true}) {
    journals.set_journal_dir(dir.path());
  }
  std::filesystem::path file() const { return dir.path() / std::string(journal::kErrorJournalFile); }
  std::vector<journal::Entry> entries() const { return journal::read_error_entries(file()); }
  // Appends numbered entries directly, past the journal's throttle and level. Timestamp and reason
  // carry the same number, so a test can tell which entry came back: first 100 and count 150 write
  // 100 to 249.
  void write(const std::filesystem::path& path, int first, int count) const {
    std::ofstream out(path, std::ios::app);
    for (int i = first; i < first + count; ++i) {
      journal::Entry e;
      e.ts = static_cast<std::uint64_t>(i);
      e.lvl = "warn";
      e.action = "a";
      e.reason = std::to_string(i);
      out << journal::entry_line(e);
    }
  }

  // The order of these members matters: journals is given the clock and the address of metrics, so
  // both must be built before it and destroyed after it. The directory outlives it too.
  pn::test::TempDir dir;
  std::shared_ptr<ManualClock> clock;
  obs::metrics::Registry metrics;
  journal::Journals journals;
};

TEST(JournalCommands, ReadingTakesTheNewestAcrossTheRotationNewestFirst) {
  JournalFixture f;
  f.write(journal::rotated_error_journal_path(f.file()), 0, 100);
  f.write(f.file(), 100, 150);
  // There are 250 entries, 0 to 99 in the rotated file and 100 to 249 in the live one. The newest
  // 200 are the live file's 150, at items 0 to 149, then 99 down to 50 from the rotated file.
  const Json items = commands::read_journal_items(f.journals, 200);
  ASSERT_EQ(items.size(), 200u);
  EXPECT_EQ(items[0]["reason"], "249");
  EXPECT_EQ(items[149]["reason"], "100");
  EXPECT_EQ(items[150]["reason"], "99");
  EXPECT_EQ(items[199]["reason"], "50");
  EXPECT_EQ(commands::read_journal_items(f.journals, 3).size(), 3u);
  EXPECT_EQ(commands::read_journal_items(f.journals, 0), Json::array());
  // The page gets other key names than the file holds: ts, lvl, ctx and sup become ts_ms, level,
  // context_lines and suppressed. An entry without a code shows null, and the comparison fixes the
  // key order as well.
  EXPECT_EQ(items[0].dump(),
            R"({"ts_ms":249,"level":"warn","action":"a","reason":"249","context_lines":[],"suppressed":0,"code":null})");
}

TEST(JournalCommands, CodesReadBackAsTheirCatalogueText) {
  JournalFixture f;
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the file is read.
  std::ofstream(f.file()) << R"({"ts":1,"lvl":"error","action":"x","reason":"r","ctx":["c"],"sup":2,"code":6661})"
                          << "\n"
                          << R"({"ts":2,"lvl":"error","action":"x","reason":"r","ctx":[],"sup":0,"code":42})" << "\n"
                          << "not a line\n";
  const Json items = commands::read_journal_items(f.journals, 10);
  // The third line can't be parsed and is passed over without spoiling the other two.
  ASSERT_EQ(items.size(), 2u);
  // The number is shown as four upper-case hex digits: 42 is 0x2A, giving E-002A, and 6661 is
  // 0x1A05, giving E-1A05. The later line comes first.
  EXPECT_EQ(items[0]["code"], "E-002A");
  EXPECT_EQ(items[1]["code"], "E-1A05");
  EXPECT_EQ(items[1]["context_lines"], Json::array({"c"}));
  EXPECT_EQ(items[1]["suppressed"], 2);
  // Without a journal directory there is nothing to read.
  journal::Journals none(journal::JournalsOptions{f.clock, &f.metrics, true});
  EXPECT_EQ(commands::read_journal_items(none, 10), Json::array());
}

TEST(JournalCommands, CrashReportsPassEightAtOnceThenTheirThrottle) {
  JournalFixture f;
  commands::CrashCounter crashes;
  // The clock stands still over all ten calls, so no throttle time passes between them. "Crash" is
  // stored in lower case, and the tag "ui" gets the prefix "pn::client::".
  for (int i = 0; i < 10; ++i) commands::append_client_entry(f.journals, crashes, "Crash", "ui", "boom");
  const auto entries = f.entries();
  // The ninth goes through the throttle's empty slot; the tenth, the same
  // text within 5 s, is suppressed.
  ASSERT_EQ(entries.size(), 9u);
  for (const auto& e : entries) {
    EXPECT_EQ(e.lvl, "crash");
    EXPECT_EQ(e.action, "pn::client::ui");
    EXPECT_EQ(e.reason, "boom");
  }
  // Exactly 5 s is enough for the same text to be written again. The new entry carries a count of
  // 1 for the tenth report, which was held back.
  f.clock->advance(std::chrono::milliseconds(5000));
  commands::append_client_entry(f.journals, crashes, "crash", "ui", "boom");
  ASSERT_EQ(f.entries().size(), 10u);
  EXPECT_EQ(f.entries().back().sup, 1u);
}

TEST(JournalCommands, OtherLevelsFollowTheJournalLevel) {
  JournalFixture f;
  commands::CrashCounter crashes;
  commands::append_client_entry(f.journals, crashes, "warning", "a", "w");
  f.clock->advance(std::chrono::milliseconds(300));
  commands::append_client_entry(f.journals, crashes, "fatal", "b", "e");
  f.clock->advance(std::chrono::milliseconds(300));
  commands::append_client_entry(f.journals, crashes, "info", "c", "i");
  f.clock->advance(std::chrono::milliseconds(300));
  commands::append_client_entry(f.journals, crashes, "", "d", "empty");
  auto entries = f.entries();
  // Four calls leave three entries: "warning" is stored as warn, "fatal" and the empty level as
  // error, and "info" isn't written at the level the journal starts with.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].lvl, "warn");
  EXPECT_EQ(entries[1].lvl, "error");
  EXPECT_EQ(entries[2].lvl, "error");
  EXPECT_EQ(entries[2].action, "pn::client::d");

  // Off silences the warning but not the crash, whose level is matched in any letter case, so the
  // count goes from three to four.
  f.journals.set_journal_level(journal::JournalLevel::Off);
  f.clock->advance(std::chrono::milliseconds(300));
  commands::append_client_entry(f.journals, crashes, "warn", "e", "dropped");
  commands::append_client_entry(f.journals, crashes, "CRASH", "e", "kept");
  entries = f.entries();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries.back().reason, "kept");
}

TEST(JournalCommands, TheLevelIsSetByNameAndAnythingElseLeavesIt) {
  Harness h;
  // The commands change a level shared beyond this harness, so it is kept here and restored below
  // for the tests that run afterwards.
  const auto before = journal::journal_level();
  EXPECT_EQ(h.call("set_journal_level", R"({"level":"DEBUG"})").value, Json(nullptr));
  EXPECT_EQ(h.call("journal_level").value, Json("debug"));
  EXPECT_EQ(h.call("set_journal_level", R"({"level":"verbose"})").value, Json(nullptr));
  EXPECT_EQ(h.call("journal_level").value, Json("debug"));
  EXPECT_EQ(h.call("set_journal_level", R"({"level":"Off"})").value, Json(nullptr));
  EXPECT_EQ(h.call("journal_level").value, Json("off"));
  // An unknown name is ignored with a null answer, but a value of the wrong type is refused as a
  // bad argument.
  EXPECT_EQ(h.call("set_journal_level", R"({"level":3})").value,
            Json("invalid args `level` for command `set_journal_level`: invalid type: integer `3`, expected a string"));
  journal::set_journal_level(before);
  EXPECT_EQ(h.call("error_journal_append", R"({"level":"warn","tag":"t"})").value,
            Json("invalid args `message` for command `error_journal_append`: command error_journal_append missing "
                 "required key message"));
}

}  // namespace
}  // namespace pn::desktop

// The settings service built alone over a temporary data directory and a
// fake context: what it reads when started, what a failed write leaves, the
// download directory's creation, the retention window's bounds and its
// sweep; and over the context the open gives it, the page's offer listener
// and the presence switch's followers.
#include "session/settings/settings_service.hpp"

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "session/settings/page_notices.hpp"
#include "support/failing_storage.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace pn::settings {
namespace {

// Notes what the service tells its context: two counters, and the values of the presence switch in
// order. An empty list tells a switch nobody heard of from one that was heard as off.
struct FakeSettingsServiceContext final : SettingsContext {
  void settings_changed() override { ++changed; }
  void presence_switched(bool on) override { switched.push_back(on); }
  void history_changed() override { ++swept; }
  int changed = 0;
  int swept = 0;
  std::vector<bool> switched;
};

// The service shares its context, storage, history and clock with the test, which can reach in
// from outside. It is not started here, so a test can first lay down the files that the start is
// to read.
struct SettingsServiceRig {
  test::TempDir dir;
  std::shared_ptr<FakeSettingsServiceContext> ctx = std::make_shared<FakeSettingsServiceContext>();
  std::shared_ptr<test::FailingStorage> storage = std::make_shared<test::FailingStorage>(dir.path());
  std::shared_ptr<TransferHistoryStore> history = std::make_shared<TransferHistoryStore>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'750'000'000'000);
  SettingsService service{ctx, storage, dir.path(), history, clock};

  std::int64_t now_s() const { return clock->unix_now_ms() / 1000; }
  // Puts a record straight into the shared store, past the service: no file is written and nobody
  // is told. The direction keeps its default, which the service treats as received.
  void ended(std::string id, std::int64_t at) {
    TransferHistoryRecord r;
    r.id = std::move(id);
    r.peer_device_id = "peer";
    r.ended_at = at;
    history->records.lock()->push_back(std::move(r));
  }
  // The ids in the order of the store, so comparing them checks the order as well as what was
  // kept.
  std::vector<std::string> kept() const {
    std::vector<std::string> ids;
    for (const auto& r : *history->records.lock()) ids.push_back(r.id);
    return ids;
  }

  // The stream is a temporary and closes at the end of the statement, so the text is in the file
  // before the next line runs.
  void write(const std::string& name, const std::string& text) const { std::ofstream(dir / name) << text; }
  // Nothing at all for a file that cannot be opened, so that a missing file and an empty one can
  // be told apart.
  std::optional<std::string> read(const std::string& name) const {
    std::ifstream in(dir / name);
    if (!in) return std::nullopt;
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST(SettingsService, StartReadsBothFilesAndAMissingOrMalformedOneGivesTheDefaults) {
  AppPrefs read_receipts;
  read_receipts.read_receipts = true;
  read_receipts.auto_lock_minutes = 15;
  const struct {
    const char* what;
    std::optional<std::string> settings, retention;
    AppPrefs prefs;
    std::optional<std::uint32_t> days;
    bool kept;  // the files stay where they are
  } cases[] = {
      {"missing", std::nullopt, std::nullopt, AppPrefs{}, std::nullopt, false},
      {"valid", R"({"read_receipts":true,"auto_lock_minutes":15})", R"({"auto_delete_days":30})", read_receipts, 30,
       true},
      {"malformed", R"({"pin":{"hash":"h"}})", R"({"auto_delete_days":-1})", AppPrefs{}, std::nullopt, false},
      {"trailing text", R"({"read_receipts":true} x)", R"({"auto_delete_days":30}{})", AppPrefs{}, std::nullopt,
       false},
  };
  // A fresh rig for each case, so no file or setting carries over from the one before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SettingsServiceRig rig;
    if (c.settings) rig.write("app_settings.json", *c.settings);
    if (c.retention) rig.write("retention_prefs.json", *c.retention);
    rig.service.start();
    EXPECT_EQ(rig.service.app_settings(), c.prefs);
    EXPECT_EQ(rig.service.auto_delete_days(), c.days);
    // With no directory chosen, downloads go to the data directory itself, with 0 as the second
    // value.
    EXPECT_EQ(rig.service.download_dir(), std::make_pair(rig.dir.path(), std::uint8_t{0}));
    // Reading never writes; a malformed settings file is moved aside, not
    // replaced, and the retention file stays as it is whatever it holds.
    EXPECT_EQ(rig.read("app_settings.json"), c.kept ? c.settings : std::nullopt);
    // Compared for the malformed cases too: unlike the settings file, this one is left in place
    // with its text untouched.
    EXPECT_EQ(rig.read("retention_prefs.json"), c.retention);
    EXPECT_EQ(rig.ctx->changed, 0);
  }
}

TEST(SettingsService, AFailedWriteLeavesTheFileAsItWasAndTellsNobody) {
  SettingsServiceRig rig;
  // Eight days old, so the window of seven set below sweeps it away. That gives one sweep notice
  // as the baseline the failed writes must not raise.
  rig.ended("old", rig.now_s() - 8 * 86'400);
  rig.service.start();
  ASSERT_TRUE(rig.service.set_read_receipts(true));
  ASSERT_TRUE(rig.service.set_auto_delete_days(7));
  EXPECT_EQ(rig.ctx->changed, 2);
  EXPECT_EQ(rig.ctx->swept, 1);
  // Both files as the last good writes left them, to be compared after the failures.
  const auto settings = rig.read("app_settings.json");
  const auto retention = rig.read("retention_prefs.json");
  ASSERT_EQ(retention, R"({"auto_delete_days":7})");

  rig.storage->fail_writes_of("app_settings.json");
  rig.storage->fail_writes_of("retention_prefs.json");
  // Three setters fail in turn. Each must report an Io error that names its own file, and none of
  // them may reach the context.
  auto lock = rig.service.set_auto_lock_minutes(5);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().kind(), ErrorKind::Io);
  EXPECT_EQ(lock.error().message(), "write app settings: No space left on device");
  auto presence = rig.service.set_presence_online(false);
  ASSERT_FALSE(presence);
  EXPECT_EQ(presence.error().message(), "write app settings: No space left on device");
  auto days = rig.service.set_auto_delete_days(30);
  ASSERT_FALSE(days);
  EXPECT_EQ(days.error().kind(), ErrorKind::Io);
  EXPECT_EQ(days.error().message(), "write retention prefs: No space left on device");

  EXPECT_EQ(rig.read("app_settings.json"), settings);
  EXPECT_EQ(rig.read("retention_prefs.json"), retention);
  EXPECT_EQ(rig.ctx->changed, 2);
  EXPECT_EQ(rig.ctx->swept, 1);
  // The presence did change in memory, but its followers hear of it only after a write that
  // succeeded.
  EXPECT_TRUE(rig.ctx->switched.empty());
  // The new values stay in memory; the next write that succeeds carries them.
  EXPECT_EQ(rig.service.auto_lock_minutes(), 5u);
  EXPECT_FALSE(rig.service.presence_online());
  // The retention file is written before the window changes: a failed
  // write leaves the old window, as the getter then says.
  EXPECT_EQ(rig.service.auto_delete_days(), 7u);
  // Setting the presence to the value memory already holds must still write and tell. The file
  // then also gets the 5 minutes whose own write failed earlier.
  rig.storage->heal();
  ASSERT_TRUE(rig.service.set_presence_online(false));
  EXPECT_EQ(rig.read("app_settings.json"),
            R"({"auto_lock_minutes":5,"presence_online":false,"read_receipts":true,"pin":null})");
  EXPECT_EQ(rig.ctx->switched, std::vector<bool>{false});
}

TEST(SettingsService, TheRetentionFileIsReadByItsTable) {
  // Reading is wider than setting: 5000 days is taken here, though the setter stops at 3650, and
  // so is the largest 32-bit number, while one more gives no window. Zero also means none. The
  // number must be written as a plain integer, so 1e2 is refused although it equals 100. A
  // repeated key is refused, an unknown key is ignored, and a list of exactly one element is read
  // like the object.
  const struct {
    const char* text;
    std::optional<std::uint32_t> days;
  } rows[] = {
      {R"({"auto_delete_days":30})", 30},
      {R"({"auto_delete_days":5000})", 5000},
      {R"({"auto_delete_days":4294967295})", 4294967295u},
      {R"({"auto_delete_days":4294967296})", std::nullopt},
      {R"( {"auto_delete_days":30} )", 30},
      {R"({"auto_delete_days":30,"extra":true})", 30},
      {R"({"auto_delete_days":0})", std::nullopt},
      {R"({"auto_delete_days":null})", std::nullopt},
      {R"({"auto_delete_days":-1})", std::nullopt},
      {R"({"auto_delete_days":7.5})", std::nullopt},
      {R"({"auto_delete_days":1e2})", std::nullopt},
      {R"({"auto_delete_days":"30"})", std::nullopt},
      {R"({"auto_delete_days":true})", std::nullopt},
      {R"({"auto_delete_days":[30]})", std::nullopt},
      {R"({"auto_delete_days":{}})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"auto_delete_days":30,"auto_delete_days":30})", std::nullopt},
      {R"([30])", 30},
      {R"([null])", std::nullopt},
      {R"([])", std::nullopt},
      {R"([30,40])", std::nullopt},
      {R"(30)", std::nullopt},
      {R"("x")", std::nullopt},
      {R"(null)", std::nullopt},
      {R"({"auto_delete_days":30} x)", std::nullopt},
      {R"({"auto_delete_days":)", std::nullopt},
  };
  for (const auto& r : rows) {
    // Each row is checked twice, by the parser alone and then through a service started on the
    // same text, so the two cannot drift apart.
    EXPECT_EQ(retention_days_from(r.text), r.days) << r.text;
    // As the open reads it, and without touching the file.
    SettingsServiceRig rig;
    rig.write("retention_prefs.json", r.text);
    rig.service.start();
    EXPECT_EQ(rig.service.auto_delete_days(), r.days) << r.text;
    // Even text that gives no window stays byte for byte as it was.
    EXPECT_EQ(rig.read("retention_prefs.json"), std::string(r.text));
  }
}

TEST(SettingsService, ADownloadDirectoryThatCannotBeCreatedKeepsTheOldOne) {
  SettingsServiceRig rig;
  rig.service.start();
  // Neither level exists yet, so the setter has to create the parent as well.
  ASSERT_TRUE(rig.service.set_download_dir(rig.dir / "in" / "box", 1));
  EXPECT_TRUE(std::filesystem::is_directory(rig.dir / "in" / "box"));
  EXPECT_EQ(rig.service.download_dir(), std::make_pair(rig.dir / "in" / "box", std::uint8_t{1}));

  // A plain file stands where the parent folder would have to be, so the creation fails whatever
  // rights the test runs with.
  rig.write("plain", "a file, not a folder");
  auto r = rig.service.set_download_dir(rig.dir / "plain" / "box", 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  EXPECT_TRUE(r.error().message().starts_with("create download dir: ")) << r.error().message();
  // Both halves stay: the path, and the 1 that came with it, although the refused call passed 0.
  EXPECT_EQ(rig.service.download_dir(), std::make_pair(rig.dir / "in" / "box", std::uint8_t{1}));
}

TEST(SettingsService, TheRetentionWindowIsOneToThreeThousandSixHundredFiftyDays) {
  SettingsServiceRig rig;
  rig.service.start();
  // Both ends of the range and the value just outside each, then no value, which turns the window
  // off.
  const struct {
    std::optional<std::uint32_t> days;
    bool taken;
  } cases[] = {{0, false}, {1, true}, {3650, true}, {3651, false}, {std::nullopt, true}};
  // What the getter must say after each step, which a refused value leaves alone: none after 0,
  // then 1, then 3650, still 3650 after 3651, and none again at the end.
  std::optional<std::uint32_t> held;
  int notified = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.days ? std::to_string(*c.days) : "none");
    auto r = rig.service.set_auto_delete_days(c.days);
    if (c.taken) {
      ASSERT_TRUE(r) << r.error().display();
      held = c.days;
      ++notified;
      EXPECT_EQ(rig.read("retention_prefs.json"),
                c.days ? R"({"auto_delete_days":)" + std::to_string(*c.days) + "}" : R"({"auto_delete_days":null})");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
      // The value can be unwrapped here because the case without one is among those taken.
      EXPECT_EQ(r.error().message(), fmt::format("auto-delete window must be 1..=3650 days, got {}", *c.days));
    }
    EXPECT_EQ(rig.service.auto_delete_days(), held);
    // A refused value brings no notice, so the count follows the accepted ones: three by the end.
    EXPECT_EQ(rig.ctx->changed, notified);
  }
  EXPECT_EQ(rig.ctx->swept, 0);  // an empty history: nothing went, nobody is told
}

TEST(SettingsService, StartRemovesWhatAnInterruptedWriteLeftOfItsFiles) {
  SettingsServiceRig rig;
  // The pattern cleared away is a dot, the name of one of the three files, .tmp. and two numbers.
  const char* stale[] = {".app_settings.json.tmp.4242.1", ".retention_prefs.json.tmp.4242.2",
                         ".transfer_history.json.tmp.17.0"};
  for (const char* name : stale) rig.write(name, "{");
  rig.write(".pairings.bin.tmp.4242.1", "x");  // another store's: not ours to judge
  // Close to the pattern, but without the leading dot and the numbers, so it could be somebody's
  // own file and must stay.
  rig.write("app_settings.json.tmp.note", "kept");
  rig.service.start();
  for (const char* name : stale) EXPECT_FALSE(std::filesystem::exists(rig.dir / name)) << name;
  EXPECT_TRUE(std::filesystem::exists(rig.dir / ".pairings.bin.tmp.4242.1"));
  EXPECT_TRUE(std::filesystem::exists(rig.dir / "app_settings.json.tmp.note"));
}

TEST(SettingsService, TwoWindowSettersAtOnceLeaveTheFileAndTheWindowAgreeing) {
  SettingsServiceRig rig;
  rig.service.start();
  // The first setter's file lands, then it is held (at most 300 ms) while a
  // second setter may write and take its own value.
  std::atomic<bool> first_written{false}, second_done{false};
  // Holds a setter between its write and what it does next, the gap in which another could slip
  // in. The wait has to be bounded: a setter that keeps others out for its whole run would never
  // see the second one finish, and the test would hang.
  rig.storage->after_write_of("retention_prefs.json", [&] {
    first_written = true;
    for (int i = 0; i < 30 && !second_done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  std::thread first([&] { EXPECT_TRUE(rig.service.set_auto_delete_days(30)); });
  while (!first_written) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Started once the first value is in the file, so that the second setter arrives inside that
  // gap.
  std::thread second([&] {
    EXPECT_TRUE(rig.service.set_auto_delete_days(7));
    second_done = true;
  });
  first.join();
  second.join();
  // Either value may win; the file and the window just have to name the same one. If the second
  // setter ran wholly inside the gap, the file would say 7 and the window 30.
  const auto days = rig.service.auto_delete_days();
  ASSERT_TRUE(days);
  EXPECT_EQ(rig.read("retention_prefs.json"), R"({"auto_delete_days":)" + std::to_string(*days) + "}");
}

TEST(SettingsService, TheSweepTakesWhatEndedBeforeTheWindowAndTellsThePageOnce) {
  SettingsServiceRig rig;
  // The records are placed around a window of one day: 25 hours is past it, 23 hours is inside it,
  // 86400 seconds is exactly on it, and one lies in the future.
  const std::int64_t now = rig.now_s();
  rig.ended("old", now - 25 * 3600);
  rig.ended("new", now - 23 * 3600);
  rig.ended("cut", now - 86'400);  // exactly at the cutoff: stays
  rig.ended("future", now + 1000);
  rig.service.start();
  rig.service.sweep_history();  // no window: nothing goes
  EXPECT_EQ(rig.kept().size(), 4u);

  test::LogCapture logs;
  // Setting the window sweeps at once, with no separate call, and the records left keep their
  // order.
  ASSERT_TRUE(rig.service.set_auto_delete_days(1));
  EXPECT_EQ(rig.kept(), (std::vector<std::string>{"new", "cut", "future"}));
  EXPECT_EQ(rig.ctx->swept, 1);
  // The file must hold exactly what is left in memory, not the list from before the sweep.
  EXPECT_EQ(rig.read("transfer_history.json"), transfer_history::write_json(*rig.history->records.lock()));
  ASSERT_EQ(logs.with_message("retention sweep").size(), 1u);
  EXPECT_EQ(logs.with_message("retention sweep")[0].field("pruned"), "1");
  rig.service.sweep_history();  // nothing more to take: nothing written, nobody told
  EXPECT_EQ(rig.ctx->swept, 1);

  // A failed write is logged; the page hears nothing and the records stay swept.
  rig.clock->advance(std::chrono::hours(2));
  rig.storage->fail_writes_of("transfer_history.json");
  rig.service.sweep_history();
  EXPECT_EQ(rig.kept(), (std::vector<std::string>{"future"}));
  ASSERT_EQ(logs.with_message("retention sweep persist failed").size(), 1u);
  EXPECT_EQ(rig.ctx->swept, 1);
}

TEST(SettingsService, AfterTheStopChangesAreStillWrittenButNobodyIsTold) {
  SettingsServiceRig rig;
  rig.service.start();
  rig.service.async_stop();
  // The setters keep working after the stop; what ends is the telling. The file below has the new
  // presence, with the other settings at their defaults.
  ASSERT_TRUE(rig.service.set_presence_online(true));
  ASSERT_TRUE(rig.service.set_auto_delete_days(2));
  EXPECT_EQ(rig.read("app_settings.json"),
            R"({"auto_lock_minutes":null,"presence_online":true,"read_receipts":false,"pin":null})");
  EXPECT_EQ(rig.ctx->changed, 0);
  EXPECT_EQ(rig.ctx->swept, 0);
  EXPECT_TRUE(rig.ctx->switched.empty());
}

TEST(SettingsService, ClearingTheHistoryWritesAndTellsOnlyWhenThereWasSomething) {
  SettingsServiceRig rig;
  rig.service.start();
  // Clearing an empty history succeeds but does nothing: no file appears and nobody is told.
  ASSERT_TRUE(rig.service.clear_history());
  EXPECT_EQ(rig.read("transfer_history.json"), std::nullopt);
  EXPECT_EQ(rig.ctx->swept, 0);
  for (const char* id : {"a", "b", "c"}) rig.ended(id, rig.now_s());
  ASSERT_TRUE(rig.service.clear_history());
  // The cleared history is written as an empty list, and the file is not deleted. Three records
  // went, but the page is told once.
  EXPECT_EQ(rig.read("transfer_history.json"), R"({"records":[]})");
  EXPECT_TRUE(rig.kept().empty());
  EXPECT_EQ(rig.ctx->swept, 1);

  // A failed write keeps the records out of memory and tells nobody.
  rig.ended("d", rig.now_s());
  // The records leave memory before the write, so a failure returns an error and still leaves the
  // store empty, with no notice.
  rig.storage->fail_writes_of("transfer_history.json");
  auto r = rig.service.clear_history();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "write transfer history: No space left on device");
  EXPECT_TRUE(rig.kept().empty());
  EXPECT_EQ(rig.ctx->swept, 1);
}

TEST(SettingsService, DeletingTakesEveryRecordOfThatExactIdAndNothingElse) {
  SettingsServiceRig rig;
  rig.service.start();
  for (const char* id : {"x", "y", "x", "z"}) rig.ended(id, rig.now_s());
  // The ids are compared exactly: another case, a trailing space or an empty id matches nothing
  // and is refused as unknown.
  for (const char* missing : {"X", "x ", ""}) {
    auto r = rig.service.delete_history_record(missing);
    ASSERT_FALSE(r) << missing;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(r.error().message(), std::string("no transfer record ") + missing);
  }
  // The refused deletions wrote nothing, so the file does not exist yet.
  EXPECT_EQ(rig.read("transfer_history.json"), std::nullopt);
  // Both records with this id go in one call, with one write and one notice, and the others keep
  // their order.
  ASSERT_TRUE(rig.service.delete_history_record("x"));
  EXPECT_EQ(rig.kept(), (std::vector<std::string>{"y", "z"}));
  EXPECT_EQ(rig.read("transfer_history.json"), transfer_history::write_json(*rig.history->records.lock()));
  EXPECT_EQ(rig.ctx->swept, 1);
}

TEST(SettingsService, AnAddedRecordTakesThePlaceOfItsIdAndThePageHearsAlsoOfAFailedWrite) {
  SettingsServiceRig rig;
  rig.service.start();
  for (const char* id : {"a", "b"}) rig.ended(id, rig.now_s());
  const auto record = [&](std::string id, std::string peer) {
    TransferHistoryRecord r;
    r.id = std::move(id);
    r.peer_device_id = std::move(peer);
    r.ended_at = rig.now_s();
    return r;
  };
  // The id is already there, so the new record takes its place at the front instead of going to
  // the end, as the unknown id in the next line does.
  ASSERT_TRUE(rig.service.upsert_history_record(record("a", "again")));
  ASSERT_TRUE(rig.service.upsert_history_record(record("c", "new")));
  EXPECT_EQ(rig.kept(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(rig.history->records.lock()->front().peer_device_id, "again");
  EXPECT_EQ(rig.read("transfer_history.json"), transfer_history::write_json(*rig.history->records.lock()));
  // One notice for each record added, whether it replaced another or was new.
  EXPECT_EQ(rig.ctx->swept, 2);

  // The record stays in memory and the page shows it; the write's error is the caller's.
  const auto written = rig.read("transfer_history.json");
  rig.storage->fail_writes_of("transfer_history.json");
  auto r = rig.service.upsert_history_record(record("d", "unsaved"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "write transfer history: No space left on device");
  EXPECT_EQ(rig.kept(), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(rig.read("transfer_history.json"), written);
  // Told despite the failed write, unlike clearing and sweeping: the record is in memory, and the
  // page would otherwise show a list without it.
  EXPECT_EQ(rig.ctx->swept, 3);
}

TEST(SettingsService, AReceivedRecordIsMarkedSeenOnceAndASentOneNever) {
  SettingsServiceRig rig;
  rig.service.start();
  rig.ended("in", 100);
  rig.ended("out", 100);
  // Index 1 is the record added second, the one that is to count as sent. The first keeps the
  // default direction and can be marked.
  rig.history->records.lock()->at(1).direction = TransferDirection::Send;
  const struct {
    const char* id;
    const char* refused;
  } refusals[] = {{"nope", "no transfer record nope"},
                  {"out", "mark_transfer_seen: only a RECEIVED transfer can be marked seen"}};
  for (const auto& c : refusals) {
    auto r = rig.service.mark_history_seen(c.id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.refused);
  }
  auto first = rig.service.mark_history_seen("in");
  // Two layers: the outer one says whether the call succeeded, the inner one holds the record if
  // this call marked it.
  ASSERT_TRUE(first);
  ASSERT_TRUE(*first);
  EXPECT_EQ((*first)->seen_at, rig.now_s());
  EXPECT_EQ(rig.ctx->swept, 1);
  const auto written = rig.read("transfer_history.json");
  EXPECT_EQ(written, transfer_history::write_json(*rig.history->records.lock()));
  // Already seen: no second write, notice or receipt.
  rig.clock->advance(std::chrono::seconds(5));
  auto again = rig.service.mark_history_seen("in");
  ASSERT_TRUE(again);
  // Succeeds with nothing inside, which is how a caller tells a repeat from the first time.
  EXPECT_FALSE(*again);
  // The clock has moved five seconds on, but the time of the first marking stays.
  EXPECT_EQ(rig.history->records.lock()->front().seen_at, rig.now_s() - 5);
  EXPECT_EQ(rig.read("transfer_history.json"), written);
  EXPECT_EQ(rig.ctx->swept, 1);
}

// The page hears of each change through whatever listener the slot holds
// then, taken with the slot's lock released (a listener that registers
// another in its notice must not deadlock); each follower of the presence
// switch hears it while it lives, and nobody hears anything after the stop.
TEST(SettingsOverPageNotices, ThePageAndThePresenceFollowersHearEachChangeUntilTheStop) {
  // Writes down the notices in order, and during the settings notice takes the lock of the slot it
  // was called through. A sender that still held that lock would block here.
  struct Page final : TransferOfferListener {
    explicit Page(OfferListenerSlot& slot) : slot(slot) {}
    void on_transfer_history_changed() override { lines.push_back("history"); }
    void on_settings_changed() override {
      lines.push_back("settings");
      *slot.lock() = self.lock();  // registers itself again: the slot's lock must be free
    }
    OfferListenerSlot& slot;
    // Weak, so that the page does not keep itself alive. It is filled in after the page is made,
    // since the shared pointer does not exist while the constructor runs.
    std::weak_ptr<TransferOfferListener> self;
    std::vector<std::string> lines;
  };
  struct Follower final : PresenceFollower {
    void presence_switched(bool on) override { switched.push_back(on); }
    std::vector<bool> switched;
  };
  test::TempDir dir;
  auto slot = std::make_shared<OfferListenerSlot>("offer listener lock");
  auto page = std::make_shared<Page>(*slot);
  page->self = page;
  *slot->lock() = page;
  // The real context this time, which passes the service's notices on to the slot's listener and
  // to the followers.
  auto notices = std::make_shared<PageNotices>(slot);
  auto first = std::make_shared<Follower>();
  auto second = std::make_shared<Follower>();
  notices->follow(first);
  notices->follow(second);
  auto clock = std::make_shared<ManualClock>(1'750'000'000'000);
  auto history = std::make_shared<TransferHistoryStore>();
  SettingsService service(notices, std::make_shared<test::FailingStorage>(dir.path()), dir.path(), history, clock);
  service.start();

  ASSERT_TRUE(service.set_presence_online(true));
  // Let go between two switches, so the second notice has to pass over a follower that is gone and
  // still reach the one that lives.
  second.reset();
  ASSERT_TRUE(service.set_presence_online(false));
  EXPECT_EQ(first->switched, (std::vector<bool>{true, false}));
  TransferHistoryRecord old;
  old.id = "old";
  // One second after the epoch, far outside the window of one day, so setting that window is sure
  // to sweep it.
  old.ended_at = 1;
  history->records.lock()->push_back(old);
  ASSERT_TRUE(service.set_auto_delete_days(1));
  // One settings line for each of the three setters. The history line comes last because the
  // window's own notice goes out before its sweep is reported.
  EXPECT_EQ(page->lines, (std::vector<std::string>{"settings", "settings", "settings", "history"}));

  service.async_stop();
  // Still succeeds after the stop, but the follower's two entries and the page's four lines do not
  // grow.
  ASSERT_TRUE(service.set_presence_online(true));
  EXPECT_EQ(first->switched.size(), 2u);
  EXPECT_EQ(page->lines.size(), 4u);
}

}  // namespace
}  // namespace pn::settings

/*
 * Drives the journal through record_event and append_error_entry on a clock that stands still
 * until a test moves it, then reads the written JSON lines back and compares them. record_event
 * passes the level and suppression gates and leaves a line in the ring, which later entries show
 * as ctx; append_error_entry goes straight to the file. The other cases cover what surrounds a
 * write: state trimming, rotation, counters, crash detection and the tolerant reader. In the
 * timing cases the order of warn and advance is what is being tested.
 */
#include "obs/journal/error_journal.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "journal_fixture.hpp"

namespace pn::obs::journal {
namespace {

using testing::JournalFixture;

class ErrorJournal : public ::testing::Test, public JournalFixture {};

// Eleven identical warnings fall at 0 to 10,000 ms. The same text is written again once 5 s have
// passed since its last entry, so those at 0, 5,000 and 10,000 are written and the four between
// each pair are only counted.
TEST_F(ErrorJournal, SameWarningEverySecondForTenSeconds) {
  for (int s = 0; s <= 10; ++s) {
    warn("pn::svc::nearby", "peer went quiet");
    advance(1000);
  }
  const auto e = errors();
  ASSERT_EQ(e.size(), 3u);
  const std::uint64_t t0 = 1'750'000'000'000;
  EXPECT_EQ(e[0]["ts"], t0);
  EXPECT_EQ(e[0]["sup"], 0);
  EXPECT_EQ(e[1]["ts"], t0 + 5000);
  // sup is the number of records held back since the previous written entry, here those at 1, 2, 3
  // and 4 s.
  EXPECT_EQ(e[1]["sup"], 4);
  EXPECT_EQ(e[2]["ts"], t0 + 10000);
  EXPECT_EQ(e[2]["sup"], 4);
  for (const auto& x : e) {
    EXPECT_EQ(x["lvl"], "warn");
    EXPECT_EQ(x["action"], "pn::svc::nearby");
    EXPECT_EQ(x["reason"], "peer went quiet");
  }
  // 4 + 4 held back and 3 written account for the 11 calls.
  EXPECT_EQ(count(metric::kJournalSuppressed), 8u);
  EXPECT_EQ(count(metric::kJournalFlushes), 3u);
}

TEST_F(ErrorJournal, OtherTextsAreHeldForAQuarterSecond) {
  warn("pn::a", "first");
  advance(100);
  warn("pn::a", "second");  // within 250 ms of another entry: counted, not written
  advance(200);
  // The gap runs from the last written entry at 0 ms. Counted from the held one at 100 ms it would
  // be 200 ms, too short.
  warn("pn::b", "third");  // 300 ms after the written one
  advance(250);
  // 550 ms is exactly 250 ms after the entry at 300 ms: a gap equal to the limit already lets an
  // entry through.
  journals.record_event("error", "pn::c", "fourth", " k=v");
  const auto e = errors();
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0]["reason"], "first");
  EXPECT_EQ(e[1]["reason"], "third");
  // The count is shared between targets: the text held back for pn::a is reported by the next
  // entry written, here one of pn::b, and then starts again at 0.
  EXPECT_EQ(e[1]["sup"], 1);
  EXPECT_EQ(e[2]["reason"], "fourth");
  EXPECT_EQ(e[2]["lvl"], "error");
  EXPECT_EQ(e[2]["sup"], 0);
  // The fields show only in the newest context line: the event itself.
  EXPECT_EQ(e[2]["ctx"].back(), "1750000000550 error pn::c fourth k=v");
}

TEST_F(ErrorJournal, AWallClockStepBackDoesNotSilenceASlot) {
  warn("pn::a", "before the step");
  advance(300);
  // The 300 ms already passed must still count. A gap taken from wall-clock stamps would be
  // negative here and stay under 250 ms until the clock caught up with the old time.
  clock->set_unix_ms(1'700'000'000'000);  // an hour and more back
  warn("pn::a", "after the step");
  const auto e = errors();
  ASSERT_EQ(e.size(), 2u);
  // The entry carries the new wall time, so ts need not rise from line to line.
  EXPECT_EQ(e[1]["ts"], 1'700'000'000'000u);
}

TEST_F(ErrorJournal, DirectEntriesBypassSuppressionAndLevel) {
  journals.set_journal_level(JournalLevel::Off);
  // A record dropped by the level takes no slot: the next warning comes in the same millisecond
  // and is still written.
  warn("pn::a", "dropped by the level");
  journals.set_journal_level(JournalLevel::Warn);
  warn("pn::a", "written");
  // Both direct entries come 0 ms after a written one, and the second is only info while the
  // journal level is Warn. Neither gate applies to them.
  journals.append_error_entry("panic", "boom @ a.cpp:1:2", "crash", 0, clock->unix_now_ms());
  journals.append_error_entry("pn::svc::core", "core opened", "info", 0, clock->unix_now_ms());
  const auto e = errors();
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0]["reason"], "written");
  EXPECT_EQ(e[1]["action"], "panic");
  EXPECT_EQ(e[2]["lvl"], "info");
}

TEST_F(ErrorJournal, ContextShowsRecentRecordsWhateverTheJournalLevel) {
  journals.record_event("debug", "pn::x", "a debug line", "");
  journals.record_event("info", "pn::x", "an info line", "");
  journals.record_event("error", "pn::x", "the error", "");
  const auto e = errors();
  ASSERT_EQ(e.size(), 1u);
  // Level names are padded on the left to five characters, hence two spaces before info. The
  // record that causes the entry is already in the ring when ctx is taken, so it comes last.
  EXPECT_EQ(e[0]["ctx"], nlohmann::json::array({"1750000000000 debug pn::x a debug line",
                                                 "1750000000000  info pn::x an info line",
                                                 "1750000000000 error pn::x the error"}));
}

TEST_F(ErrorJournal, ActionAndReasonAreScrubbed) {
  // The run of 64 hex digits is cut to its first 8 and an ellipsis. An address becomes a
  // placeholder while its port stays, and the action is scrubbed as well as the reason.
  journals.append_error_entry("pn::lan 10.0.0.9", "peer " + std::string(64, 'e') + " at 10.0.0.9:53317", "warn", 0,
                              0);
  const auto e = errors();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0]["action"], "pn::lan <ip>");
  EXPECT_EQ(e[0]["reason"], "peer eeeeeeee\u2026 at <ip>:53317");
}

TEST_F(ErrorJournal, LineLayoutAndState) {
  journals.append_error_entry("a", "r", "warn", 2, 5);
  journals.set_state_provider([] { return nlohmann::json{{"zeta", 1}, {"alpha", {{"b", 1}, {"a", 2}}}}; });
  // Direct entries add no line to the ring, so ctx is still empty in this second one.
  journals.append_error_entry("a", "r", "warn", 0, 6);
  // Compared as raw text, because parsing would lose the key order. Entry keys have a fixed order,
  // while keys inside state come out sorted at both levels, although the provider gave zeta before
  // alpha.
  std::ifstream in(error_path());
  std::string first, second;
  std::getline(in, first);
  std::getline(in, second);
  EXPECT_EQ(first, R"({"ts":5,"lvl":"warn","action":"a","reason":"r","ctx":[],"sup":2})");
  EXPECT_EQ(second,
            R"({"ts":6,"lvl":"warn","action":"a","reason":"r","ctx":[],"sup":0,"state":{"alpha":{"a":2,"b":1},"zeta":1}})");
}

TEST_F(ErrorJournal, AProviderThatLogsGetsNoStateForItsOwnEntry) {
  int calls = 0;
  // The provider calls back into the journal while the outer entry is being built. The nested
  // warning must neither call the provider again, which would recurse without end, nor block on
  // something the outer call holds.
  journals.set_state_provider([&] {
    ++calls;
    journals.record_event("warn", "pn::provider", "provider complains", "");
    return nlohmann::json{{"ring", journals.ring_len()}};
  });
  journals.append_error_entry("outer", "r", "error", 0, 1);
  EXPECT_EQ(calls, 1);
  const auto e = errors();
  ASSERT_EQ(e.size(), 2u);
  // The nested entry reaches the file first, since the outer one is written only after its
  // provider has returned.
  EXPECT_EQ(e[0]["action"], "pn::provider");
  EXPECT_FALSE(e[0].contains("state"));
  EXPECT_EQ(e[1]["action"], "outer");
  // The 1 is the ring line of the nested warning.
  EXPECT_EQ(e[1]["state"], nlohmann::json({{"ring", 1}}));
}

TEST(TrimState, SmallestKeysGoFirstUntilItFits) {
  // 1025 bytes of compact text: {"a":"...","b":"...","c":"..."}
  nlohmann::json s{{"a", std::string(100, 'a')}, {"b", std::string(100, 'b')}, {"c", std::string(100, 'c')}};
  // The first three members take 322 bytes. A fourth adds 7 bytes of key and punctuation, so 696
  // letters bring the text to 1025, one byte over the limit.
  s["d"] = std::string(1025 - s.dump().size() - 7, 'd');
  ASSERT_EQ(s.dump().size(), 1025u);
  const auto t = trim_state(s);
  EXPECT_EQ(t["trim"], true);
  EXPECT_FALSE(t.contains("a"));
  EXPECT_TRUE(t.contains("b"));  // dropping "a" was enough
  // Without "a" the text has 918 bytes, and the trim mark adds 12, which makes 930.
  EXPECT_LE(t.dump().size(), 1024u);

  // An array has no keys to drop, so a fixed text takes its place. An object whose one member is
  // too large ends up as the mark alone.
  EXPECT_EQ(trim_state(nlohmann::json::array({std::string(2000, 'x')})), "state too large");
  EXPECT_EQ(trim_state(nlohmann::json{{"only", std::string(2000, 'x')}}), nlohmann::json({{"trim", true}}));
  // 1008 bytes with key and braces: within the limit, so it comes back unchanged and without the
  // mark.
  nlohmann::json fits{{"k", std::string(1000, 'x')}};
  EXPECT_EQ(trim_state(fits), fits);
}

TEST_F(ErrorJournal, RotatesAtTenMebibytes) {
  // The size is checked before the write. At one byte under the limit the entry still goes into
  // this file and takes it past 10 MiB.
  fill(error_path(), 10 * 1024 * 1024 - 1);
  journals.append_error_entry("a", "below the limit", "warn", 0, 1);
  EXPECT_FALSE(std::filesystem::exists(rotated_error_journal_path(error_path())));
  // Cuts the file back to exactly 10 MiB, the smallest size that rotates.
  std::filesystem::resize_file(error_path(), 10 * 1024 * 1024);
  std::ofstream(rotated_error_journal_path(error_path())) << "older generation\n";
  journals.append_error_entry("a", "after rotation", "warn", 0, 2);
  // The exact size shows that the full file replaced the older generation instead of being added
  // to it.
  EXPECT_EQ(std::filesystem::file_size(rotated_error_journal_path(error_path())), 10u * 1024 * 1024);
  // The journal can be parsed only now: the filler is not JSON, and rotation has moved it out of
  // this file.
  const auto e = errors();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0]["reason"], "after rotation");
  EXPECT_EQ(rotated_error_journal_path("/d/error-journal.jsonl"), "/d/error-journal.jsonl.1");
}

TEST_F(ErrorJournal, NothingWithoutADirectoryAndWriteFailuresAreCounted) {
  // bare reports to the fixture's registry, so count sees what it does.
  Journals bare(JournalsOptions{clock, &metrics, true});
  EXPECT_EQ(bare.error_journal_path(), std::nullopt);
  bare.record_event("error", "pn::a", "lost", "");
  bare.append_error_entry("panic", "lost too", "crash", 0, 1);
  // With no directory no write is attempted, so this is neither a flush nor an error.
  EXPECT_EQ(count(metric::kJournalFlushes) + count(metric::kJournalWriteErrors), 0u);

  // The journal does not create the directory. Opening the file fails, which is counted once and
  // does not throw at the caller.
  bare.set_journal_dir(dir / "missing");
  bare.append_error_entry("a", "cannot open", "warn", 0, 1);
  EXPECT_EQ(count(metric::kJournalWriteErrors), 1u);
  EXPECT_EQ(count(metric::kJournalFlushes), 0u);
}

// A warning logged before the journal has a directory (the shell's, before
// the core opens) writes nothing, and so holds back nothing after it.
TEST_F(ErrorJournal, AWarningWithNowhereToGoDoesNotHoldBackTheNextEntry) {
  Journals bare(JournalsOptions{clock, &metrics, true});
  bare.record_event("warn", "pn::desktop", "tray unavailable", "");
  advance(100);
  // From here bare writes to the file that errors reads; the fixture's own journals stays idle in
  // this test.
  bare.set_journal_dir(dir.path());
  bare.record_event("error", "pn::desktop", "new_core failed", "");
  const auto e = errors();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0]["reason"], "new_core failed");
  EXPECT_EQ(e[0]["sup"], 0);
  EXPECT_EQ(count(metric::kJournalSuppressed), 0u);
}

TEST_F(ErrorJournal, PreviousRunCrashIsNoted) {
  journals.append_error_entry("panic", "boom @ x.cpp:1:1", "crash", 0, 1);
  // Looks at the last entry and, if it is a panic, appends a note quoting its reason. The note is
  // then the last entry, so a second call finds no panic and one crash is reported once.
  EXPECT_TRUE(journals.note_previous_run_crash());
  auto e = errors();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[1]["action"], "previous-run-crashed");
  EXPECT_EQ(e[1]["reason"], "previous run ended in a panic: boom @ x.cpp:1:1");
  EXPECT_EQ(e[1]["lvl"], "warn");
  EXPECT_FALSE(journals.note_previous_run_crash()) << "the last entry is no panic now";

  // An empty current file falls back to the older generation.
  std::filesystem::rename(error_path(), rotated_error_journal_path(error_path()));
  // Leaves an empty current file, which makes the search go on to the rotated one.
  std::ofstream(error_path()).close();
  // Appended behind the earlier note, which would otherwise be the last entry there and is no
  // panic. The line has neither ctx nor sup, and reading accepts that.
  std::ofstream(rotated_error_journal_path(error_path()), std::ios::app)
      << R"({"ts":1,"lvl":"crash","action":"panic","reason":"old"})" << '\n';
  EXPECT_TRUE(journals.note_previous_run_crash());
}

TEST(ReadErrorEntries, ReadsWhatItCanAndSkipsTheRest) {
  pn::test::TempDir dir;
  const auto p = dir / "error-journal.jsonl";
  // Four of the eleven lines are read: the first, despite its unknown key and carriage return, the
  // one with code 4660, the one with nulls, and the eight-element array. Skipped are the cut-off
  // line, the blank one, the one without a reason, the short array, the repeated ts, the negative
  // ts, and a sup of 2^32, one more than 32 unsigned bits hold.
  std::ofstream(p, std::ios::binary)
      << R"({"ts":1,"lvl":"warn","action":"a","reason":"r","ctx":["c"],"sup":3,"extra":{"x":[1]}})" << "\r\n"
      << R"({"ts":2,"lvl":"warn","action":"a","rea)" << "\n"
      << "\n"
      << R"({"ts":3,"lvl":"warn","action":"no reason"})" << "\n"
      << R"({"ts":4,"lvl":"info","action":"a","reason":"r","code":4660,"state":{"k":1}})" << "\n"
      << R"({"ts":5,"lvl":"info","action":"a","reason":"r","code":null,"state":null})" << "\n"
      << R"([6,"info","a","r",[],0,null,null])" << "\n"
      << R"([6,"info","a","r"])" << "\n"
      << R"({"ts":7,"lvl":"info","action":"a","reason":"r","ts":8})" << "\n"
      << R"({"ts":-1,"lvl":"info","action":"a","reason":"r"})" << "\n"
      << R"({"ts":9,"lvl":"info","action":"a","reason":"r","sup":4294967296})";
  const auto entries = read_error_entries(p);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].ts, 1u);
  EXPECT_EQ(entries[0].ctx, std::vector<std::string>{"c"});
  EXPECT_EQ(entries[0].sup, 3u);
  EXPECT_EQ(entries[0].code, std::nullopt);
  EXPECT_EQ(entries[1].code, 4660);
  EXPECT_EQ(entries[1].state, nlohmann::json({{"k", 1}}));
  EXPECT_TRUE(entries[1].ctx.empty());
  // An explicit null reads the same as an absent key.
  EXPECT_EQ(entries[2].state, std::nullopt);
  EXPECT_EQ(entries[3].ts, 6u);  // the array form

  // One invalid byte discards the whole file, its valid first line included, whereas a malformed
  // line costs only itself.
  std::ofstream(dir / "bad", std::ios::binary) << R"({"ts":1,"lvl":"warn","action":"a","reason":"r"})" << "\n\xff\n";
  EXPECT_TRUE(read_error_entries(dir / "bad").empty()) << "not valid UTF-8";
  EXPECT_TRUE(read_error_entries(dir / "absent").empty());
}

TEST(ReadErrorEntries, WrittenLinesReadBack) {
  Entry e{42, "crash", "panic", "boom", {"l1", "l2"}, 7, std::nullopt, nlohmann::json{{"a", 1}}};
  // entry_line ends the line with a newline and parse_entry_line is given it without, so the last
  // character is cut off below. An unset code is left out of the text and must come back unset for
  // the two entries to be equal.
  const std::string line = entry_line(e);
  ASSERT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find("\"code\""), std::string::npos);
  EXPECT_EQ(parse_entry_line(std::string_view(line).substr(0, line.size() - 1)), e);
}

}  // namespace
}  // namespace pn::obs::journal

#include "obs/trace/trace_journal.hpp"

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "journal_fixture.hpp"

namespace pn::obs::journal {
namespace {

using testing::JournalFixture;

class TraceJournal : public ::testing::Test, public JournalFixture {
 protected:
  TraceJournal() {
    journals.start_trace_writer();
    journals.enable_trace();
    journals.set_journal_level(JournalLevel::Debug);
  }
  void log(std::string_view level, std::string message) {
    journals.submit(journals.make_record(level, "pn::t", message, ""));
    journals.pump_trace_writer();
  }
  void step(std::int64_t ms) {
    advance(ms);
    journals.pump_trace_writer();
  }
  std::size_t trace_lines() { return std::filesystem::exists(trace_path()) ? traces().size() : 0; }
};

TEST_F(TraceJournal, AWarningIsWrittenAtOnce) {
  log("warn", "now");
  const auto t = traces();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0], nlohmann::json({{"ts", 1'750'000'000'000}, {"lvl", "warn"}, {"t", "pn::t"}, {"m", "now"}}));
  std::ifstream in(trace_path());
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, R"({"ts":1750000000000,"lvl":"warn","t":"pn::t","m":"now"})");
}

TEST_F(TraceJournal, QuietRecordsWaitASecondAfterTheLast) {
  step(5000);  // an idle writer: the batch start is long past
  for (int i = 0; i < 10; ++i) {
    log("info", "tick " + std::to_string(i));
    step(100);
  }
  // The last record came at +900; its wait runs out at +1900.
  step(899);
  EXPECT_EQ(trace_lines(), 0u);
  step(1);
  EXPECT_EQ(trace_lines(), 10u);
}

TEST_F(TraceJournal, ABurstOfSixtyFourIsOneBatch) {
  for (int i = 0; i < 63; ++i) log("debug", "burst");
  EXPECT_EQ(trace_lines(), 0u);
  log("info", "64th");
  EXPECT_EQ(trace_lines(), 64u);
  log("error", "urgent");
  EXPECT_EQ(trace_lines(), 65u);
}

TEST_F(TraceJournal, TheJournalLevelDecidesWhatIsQueued) {
  journals.set_journal_level(JournalLevel::Warn);
  log("info", "not traced");
  log("debug", "not traced");
  log("trace", "never traced");
  step(3000);
  EXPECT_EQ(trace_lines(), 0u);
  EXPECT_EQ(journals.ring_len(), 3u) << "the ring keeps them all";
  journals.set_journal_level(JournalLevel::Debug);
  log("debug", "traced");
  step(1000);
  EXPECT_EQ(trace_lines(), 1u);
}

TEST_F(TraceJournal, LongMessagesAreCut) {
  journals.submit(JournalRecord{"warn", "pn::t", std::string(590, 'm'), " field=" + std::string(20, 'f'), 1});
  journals.pump_trace_writer();
  const auto t = traces();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0]["m"], std::string(590, 'm') + " field=fff\u2026");
}

TEST_F(TraceJournal, RotationMovesGenerationsAndMarksTheNewFile) {
  log("warn", "one");
  log("warn", "two");
  // A writer stalled behind a full queue: the next offer is dropped.
  for (std::size_t i = 0; i < kTraceQueueCapacity; ++i)
    journals.submit(journals.make_record("info", "pn::t", "queued", ""));
  journals.submit(journals.make_record("info", "pn::t", "dropped", ""));
  EXPECT_EQ(count(metric::kJournalTraceDropped), 1u);
  journals.pump_trace_writer();  // 2048 records: 32 batches of 64
  EXPECT_EQ(trace_lines(), 2050u);

  fill(trace_path(), 10 * 1024 * 1024 - 1);
  std::ofstream(dir / "trace-journal.jsonl.1") << "gen1\n";
  std::ofstream(dir / "trace-journal.jsonl.3") << "gen3\n";
  std::ofstream(dir / "trace-journal.jsonl.4") << "gen4\n";
  log("warn", "three");
  EXPECT_FALSE(std::filesystem::exists(dir / "trace-journal.jsonl.2")) << "10,485,759 bytes is below the limit";

  std::filesystem::resize_file(trace_path(), 10 * 1024 * 1024);
  log("warn", "four");
  auto read = [](const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(read(dir / "trace-journal.jsonl.2"), "gen1\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "trace-journal.jsonl.3")) << "there was no generation 2 to move";
  EXPECT_EQ(read(dir / "trace-journal.jsonl.4"), "gen3\n");
  EXPECT_EQ(std::filesystem::file_size(dir / "trace-journal.jsonl.1"), 10u * 1024 * 1024);
  const auto t = traces();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0]["lvl"], "warn");
  EXPECT_EQ(t[0]["t"], "pn::obs::journal");
  EXPECT_EQ(t[0]["ts"], 1'750'000'000'000u);
  // one, two, the 2048 queued and three went into the generation just moved.
  EXPECT_EQ(t[0]["m"],
            "trace window rotated: 2051 rows written by this process into the generation just dropped, "
            "1 more dropped at the queue while it filled");
  EXPECT_EQ(t[1]["m"], "four");

  // The next window counts from the marker; drops count from the last rotation.
  std::filesystem::resize_file(trace_path(), 10 * 1024 * 1024);
  log("warn", "five");
  EXPECT_EQ(traces()[0]["m"],
            "trace window rotated: 2 rows written by this process into the generation just dropped, "
            "0 more dropped at the queue while it filled");
}

TEST_F(TraceJournal, NothingReachesAFileBeforeTracingIsOn) {
  Journals early(JournalsOptions{clock, &metrics, true});
  early.set_journal_dir(dir.path());
  early.submit(early.make_record("error", "pn::t", "early", ""));
  early.pump_trace_writer();
  EXPECT_FALSE(std::filesystem::exists(trace_path()));
  EXPECT_EQ(early.ring_len(), 1u);
  EXPECT_EQ(count(metric::kJournalTraceDropped), 0u);
}

TEST_F(TraceJournal, WithoutADirectoryBatchesAreDiscarded) {
  Journals homeless(JournalsOptions{clock, &metrics, true});
  homeless.enable_trace();
  homeless.submit(homeless.make_record("warn", "pn::t", "nowhere", ""));
  homeless.pump_trace_writer();
  homeless.set_journal_dir(dir.path());
  homeless.submit(homeless.make_record("warn", "pn::t", "here", ""));
  homeless.pump_trace_writer();
  const auto t = traces();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0]["m"], "here");
  EXPECT_EQ(count(metric::kJournalWriteErrors), 0u);
}

TEST(TraceBatcher, DecisionsInVirtualTime) {
  const JournalRecord info{"info", "pn::t", "i", "", 1};
  TraceBatcher b(0);
  EXPECT_FALSE(b.on_wait_expired(1000)) << "nothing to write";
  EXPECT_FALSE(b.on_record(info, 1500));
  EXPECT_FALSE(b.on_record(info, 1600));
  // A wait that ran out counts only once a whole second has passed since
  // the batch began (here the start at 0).
  auto batch = b.on_wait_expired(2600);
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->size(), 2u);
  EXPECT_FALSE(b.on_record(info, 2700));
  EXPECT_FALSE(b.on_wait_expired(3599)) << "the batch began at 2600";
  EXPECT_TRUE(b.on_wait_expired(3600));
  EXPECT_TRUE(b.on_record(JournalRecord{"crash", "panic", "p", "", 1}, 3601));
}

TEST(TraceQueue, OffersNeverWaitAndAClosedQueueRefuses) {
  TraceQueue q(2);
  EXPECT_TRUE(q.offer({}, 1));
  EXPECT_TRUE(q.offer({}, 2));
  EXPECT_FALSE(q.offer({}, 3));
  ManualClock clock;
  EXPECT_TRUE(std::holds_alternative<TraceQueue::Queued>(q.pop_until(0, clock)));
  q.close();
  EXPECT_FALSE(q.offer({}, 4));
  EXPECT_TRUE(std::holds_alternative<TraceQueue::Queued>(q.pop_until(0, clock))) << "drained before closing";
  EXPECT_TRUE(std::holds_alternative<TraceQueue::Closed>(q.pop_until(0, clock)));
  TraceQueue empty;
  EXPECT_TRUE(std::holds_alternative<TraceQueue::TimedOut>(empty.pop_until(0, clock)));
}

// The real writer thread: a warning reaches the file without anyone pumping.
TEST(TraceWriterThread, WritesAWarningOnItsOwn) {
  pn::test::TempDir dir;
  metrics::Registry metrics;
  Journals journals(JournalsOptions{nullptr, &metrics, false});
  journals.set_journal_dir(dir.path());
  journals.enable_trace();
  journals.submit(journals.make_record("warn", "pn::t", "from the thread", ""));
  const auto path = dir / "trace-journal.jsonl";
  // The writer creates the file before it writes the line: wait for a whole line.
  auto has_line = [&] {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.find('\n') != std::string::npos;
  };
  for (int i = 0; i < 2000 && !has_line(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(has_line());
  EXPECT_EQ(JournalFixture::lines_of(path).at(0)["m"], "from the thread");
}

}  // namespace
}  // namespace pn::obs::journal

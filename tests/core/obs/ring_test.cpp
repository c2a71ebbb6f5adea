#include "obs/journal/ring/ring.hpp"

#include <gtest/gtest.h>

#include "obs/journal/ring/record.hpp"

namespace pn::obs::journal {
namespace {

JournalRecord rec(std::string message, std::string level = "info", std::uint64_t ts = 1) {
  return JournalRecord{std::move(level), "pn::t", std::move(message), "", ts};
}

TEST(JournalLevel, WhichLevelsPass) {
  struct Case {
    JournalLevel current;
    std::string_view level;
    bool passes;
  };
  const Case cases[] = {
      {JournalLevel::Warn, "info", false},  {JournalLevel::Warn, "crash", true}, {JournalLevel::Warn, "error", true},
      {JournalLevel::Warn, "warn", true},   {JournalLevel::Off, "crash", false}, {JournalLevel::Off, "error", false},
      {JournalLevel::Debug, "trace", false}, {JournalLevel::Debug, "debug", true}, {JournalLevel::Debug, "bogus", true},
      {JournalLevel::Info, "debug", false}, {JournalLevel::Error, "warn", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(level_passes(c.level, c.current), c.passes) << journal_level_name(c.current) << " " << c.level;
  JournalLevelCell cell;
  EXPECT_EQ(cell.get(), JournalLevel::Warn);
  EXPECT_EQ(journal_level_from_name("debug"), JournalLevel::Debug);
  EXPECT_EQ(journal_level_from_name("verbose"), std::nullopt);
}

TEST(JournalRecord, MakeRecordScrubsAndStamps) {
  const auto r = make_record("warn", "pn::svc::lan 10.0.0.1", "from 10.0.0.2:80", " peer=" + std::string(64, 'c'),
                             1'750'000'000'123);
  EXPECT_EQ(r.target, "pn::svc::lan <ip>");
  EXPECT_EQ(r.message, "from <ip>:80");
  EXPECT_EQ(r.fields, " peer=cccccccc\u2026");
  EXPECT_EQ(r.ts, 1'750'000'000'123u);
  EXPECT_EQ(make_record("info", "pn", "m", "", -5).ts, 0u);
}

TEST(JournalRing, KeepsTheNewestFiveHundred) {
  JournalRing ring;
  for (int i = 0; i < 501; ++i) ring.push(rec(std::to_string(i)));
  EXPECT_EQ(ring.size(), 500u);
  const auto lines = ring.context_lines();
  ASSERT_EQ(lines.size(), 40u);
  EXPECT_EQ(lines.front(), "1  info pn::t 461");
  EXPECT_EQ(lines.back(), "1  info pn::t 500");
}

TEST(JournalRing, LongRecordsAreCutBackByBytesFirst) {
  JournalRing ring;
  // Each record counts 168 + 5 + 2400 bytes: 190 of them fit in 480 KiB.
  const std::string big(2400, 'm');
  for (int i = 0; i < 300; ++i) ring.push(JournalRecord{"info", "pn::t", big, "", 1});
  const std::size_t each = 168 + 5 + 2400;
  EXPECT_EQ(ring.size(), (480u * 1024u) / each);
  EXPECT_LE(ring.accounted_bytes(), 480u * 1024u);
  EXPECT_EQ(ring.accounted_bytes(), ring.size() * each);
}

TEST(JournalRing, ContextLinesOldestFirstAndCut) {
  JournalRing ring;
  ring.push(JournalRecord{"debug", "pn::a", "one", " k=v", 10});
  ring.push(JournalRecord{"crash", "panic", "two", "", 11});
  ring.push(JournalRecord{"warn", "pn::b", std::string(900, 'z'), "", 12});
  const auto lines = ring.context_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "10 debug pn::a one k=v");
  EXPECT_EQ(lines[1], "11 crash panic two");
  EXPECT_EQ(lines[2], "12  warn pn::b " + std::string(800 - 15, 'z') + "\u2026");
}

}  // namespace
}  // namespace pn::obs::journal

/*
 * Checks the heartbeat's bookkeeping with no network and no clock: times, jitter and failure
 * counts go in as plain numbers, so each result is exact. The delay function is pure, while the
 * seen set, the receipt book and the drop log each carry state from call to call. In those tests
 * the order of the calls is therefore part of what is checked.
 */
#include "session/signal/heartbeat_books.hpp"

#include <gtest/gtest.h>

#include "session/signal/heartbeat.hpp"

namespace pn::heartbeat {
namespace {

using Events = std::vector<ReceiptBook::Event>;

TEST(HeartbeatDelay, StretchesWithFailuresAndStaysWithinTheJitter) {
  struct Case {
    std::uint32_t failed;
    std::int64_t low;
  };
  // Adding 2,000 to each low gives the undisturbed delay: 20 s for zero or one failure, then
  // doubled for each further one. Four failures give 160,000 ms; five would give 320,000 and are
  // held at 300,000. The last two rows show that a huge count stays at that ceiling instead of
  // overflowing.
  const Case cases[] = {{0, 18'000}, {1, 18'000}, {2, 38'000}, {3, 78'000}, {4, 158'000},
                        {5, 298'000}, {6, 298'000}, {64, 298'000}, {0xffffffff, 298'000}};
  for (const auto& c : cases) {
    EXPECT_EQ(delay_ms(c.failed, 0), c.low) << c.failed;
    EXPECT_EQ(delay_ms(c.failed, 4000), c.low + 4000) << c.failed;
    EXPECT_EQ(delay_ms(c.failed, 4001), c.low) << c.failed;  // the jitter is taken mod 4001
    EXPECT_EQ(delay_ms(c.failed, 65535), c.low + 65535 % 4001) << c.failed;
  }
}

TEST(SeenSet, AnnouncesOnceAndForgetsTheOldestWhenFull) {
  SeenSet s(3);
  EXPECT_TRUE(s.insert("a"));
  EXPECT_FALSE(s.insert("a"));
  EXPECT_TRUE(s.insert("b"));
  EXPECT_TRUE(s.insert("c"));
  EXPECT_TRUE(s.insert("d"));  // "a" goes
  EXPECT_EQ(s.size(), 3u);
  // This has to come before "a" goes back in, because the set is full again and that insert pushes
  // another id out.
  EXPECT_FALSE(s.insert("b"));
  EXPECT_TRUE(s.insert("a"));
  SeenSet big;
  for (int i = 0; i < 1024; ++i) ASSERT_TRUE(big.insert(std::to_string(i)));
  EXPECT_FALSE(big.insert("0"));
  EXPECT_TRUE(big.insert("1024"));
  EXPECT_TRUE(big.insert("0"));  // the oldest was forgotten
}

TEST(ReceiptBook, ReceiptsMoveBatchesForwardOnly) {
  struct Case {
    const char* what;
    std::vector<std::string> items;
    std::uint32_t expected;
    // Each inner list is one call to apply, and the entry of events at the same index is what that
    // call must return.
    std::vector<std::vector<std::pair<std::string, std::string>>> beats;
    std::vector<Events> events;
    bool kept;
  };
  const std::vector<Case> cases{
      {"one item downloaded: both events in one beat", {"i1"}, 1, {{{"i1", "downloaded"}}},
       {{{"b", "delivered"}, {"b", "downloaded"}}}, false},
      {"unknown item", {"i1"}, 1, {{{"zz", "downloaded"}}}, {{}}, true},
      {"another state counts as delivered", {"i1"}, 1, {{{"i1", "opened"}}, {{"i1", "delivered"}}},
       {{{"b", "delivered"}}, {}}, true},
      {"two items, one at a time", {"i1", "i2"}, 2,
       {{{"i1", "downloaded"}}, {{"i2", "delivered"}}, {{"i2", "downloaded"}}},
       {{{"b", "delivered"}}, {}, {{"b", "downloaded"}}}, false},
      {"never back from downloaded", {"i1", "i2"}, 2,
       {{{"i1", "downloaded"}, {"i1", "delivered"}}, {{"i2", "downloaded"}}},
       {{{"b", "delivered"}}, {{"b", "downloaded"}}}, false},
      {"expected 0 never completes", {"i1"}, 0, {{{"i1", "downloaded"}}}, {{{"b", "delivered"}}}, true},
  };
  for (const auto& c : cases) {
    ReceiptBook book;
    book.add_batch("b", c.items, c.expected);
    ASSERT_EQ(c.beats.size(), c.events.size()) << c.what;
    for (std::size_t i = 0; i < c.beats.size(); ++i) EXPECT_EQ(book.apply(c.beats[i]), c.events[i]) << c.what << " beat " << i;
    // A batch leaves the book once it is reported downloaded; one that only reached delivered
    // stays.
    EXPECT_EQ(book.has_batch("b"), c.kept) << c.what;
  }
  // Once a batch is gone its items no longer count.
  ReceiptBook book;
  book.add_batch("b", {"i1"}, 1);
  (void)book.apply({{"i1", "downloaded"}});
  EXPECT_EQ(book.apply({{"i1", "downloaded"}}), Events{});
}

TEST(DropLog, OneLinePerDevicePer300sAtMost64Remembered) {
  DropLog log;
  EXPECT_TRUE(log.should_log("a", 1'000'000));
  EXPECT_FALSE(log.should_log("a", 1'000'000 + 299'999));
  EXPECT_TRUE(log.should_log("a", 1'000'000 + 300'000));
  EXPECT_FALSE(log.should_log("a", 900'000));  // a recorded time after now counts as young
  DropLog full;
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(full.should_log("d" + std::to_string(i), 0));
  // A 65th device still logs, but is not remembered: it logs again at once.
  EXPECT_TRUE(full.should_log("x", 1));
  EXPECT_TRUE(full.should_log("x", 2));
  // Once the old entries age out, room is made again.
  EXPECT_TRUE(full.should_log("x", 300'000));
  // The refusal proves that the call at 300,000 was remembered: the 64 entries stamped 0 were then
  // exactly 300,000 ms old, which is enough to drop them.
  EXPECT_FALSE(full.should_log("x", 300'001));
}

}  // namespace
}  // namespace pn::heartbeat

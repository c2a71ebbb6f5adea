// Judging and serving placeholder reads, without a file system: what each
// refusal and failure answers, and the records the page gets.
#include "shell/clipboard/hydration.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "platform/clock/clock.hpp"
#include "platform/thread/os_thread.hpp"
#include "support/log_capture.hpp"

namespace pn::desktop::clipboard {
namespace {

using namespace std::chrono_literals;

// Serves as many bytes as have says, whatever size the item was announced with, so a transfer can
// be made to stop short.
class ShortSource final : public ClipSource {
 public:
  std::size_t have = 0;  // bytes that exist; reads past them end the stream
  std::optional<std::string> read_error, fetch_error;
  pn::Result<std::vector<promise_plan::AnnouncedFile>> file_list(std::string_view) override { return {}; }
  pn::Status clipboard_fetch(std::string_view) override {
    if (fetch_error) return std::unexpected(PnError::protocol(*fetch_error));
    return {};
  }
  pn::Result<std::size_t> read_at(std::string_view, std::string_view, std::uint64_t offset,
                                  std::span<std::uint8_t> buf) override {
    if (read_error) return std::unexpected(PnError::io(*read_error));
    if (offset >= have) return 0;
    const std::size_t n = std::min<std::size_t>(buf.size(), have - offset);
    // The value is arbitrary; these tests look at counts and errors, not at content.
    std::fill_n(buf.begin(), n, std::uint8_t{7});
    return n;
  }
};

struct HydrationTest : ::testing::Test {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<ShortSource> source = std::make_shared<ShortSource>();
  std::vector<std::string> records;
  std::mutex mutex;

  // The progress sink is shared by the whole process. It is installed here and taken out in the
  // destructor, whose body runs before records and mutex are destroyed, so a late record cannot
  // reach a dead fixture through it.
  HydrationTest() {
    set_paste_progress_sink(std::make_shared<ProgressSink>([this](const PasteProgress& p) {
      std::lock_guard lock(mutex);
      // Gives phase:bytes, with the error appended if there is one, as in "failed:4096:the copy
      // was cancelled".
      records.push_back(p.phase + ":" + std::to_string(p.bytes) + (p.error ? ":" + *p.error : ""));
    }));
  }
  ~HydrationTest() override { set_paste_progress_sink(nullptr); }

  Hydrations make(std::function<void(std::string_view)> evict = {}) {
    HydrationDeps deps;
    deps.evict = std::move(evict);
    deps.clock = clock;
    deps.focus_allows = [] { return true; };
    deps.find_item = [this](std::string_view identity) -> std::optional<FoundItem> {
      // Just one item exists. Its announced 10,000 bytes are what the source's have is measured
      // against.
      if (identity != "7-0") return std::nullopt;
      return FoundItem{"clip-7", source, ClipItem{"7-0", "f.bin", "f.bin", std::nullopt, 10'000, false}};
    };
    return Hydrations(deps);
  }
};

// EACCES is the answer while reading is not yet allowed, that is before an offer and for the first
// 1500 ms after it. EIO is the answer once it is allowed but no item can be found for the
// identity, including an empty one and one that is not valid UTF-8.
TEST_F(HydrationTest, OpensAreRefusedWithTheirReasons) {
  auto h = make();
  EXPECT_EQ(h.open("7-0", 1), EACCES);  // no offer yet
  h.record_offer();
  clock->advance(1499ms);
  EXPECT_EQ(h.open("7-0", 1), EACCES);
  clock->advance(1ms);
  pn::test::LogCapture log;
  EXPECT_EQ(h.open("9-0", 1), EIO);
  EXPECT_EQ(log.with_message("cfapi: item 9-0 is gone (superseded clip)").size(), 1u);
  EXPECT_EQ(h.open("", 1), EIO);
  EXPECT_EQ(h.open("\xFF", 1), EIO);
  // None of the refused opens may leave a copy behind, as there would be no release to end it.
  EXPECT_EQ(h.running(), 0u);
  EXPECT_EQ(h.open("7-0", 1), 0);
  EXPECT_EQ(h.running(), 1u);
  h.release(1);
  EXPECT_EQ(h.running(), 0u);
  EXPECT_TRUE(records.empty());  // never read: no copy started
}

// Each part opens a new handle, because a copy that has failed cannot be used again.
TEST_F(HydrationTest, AStreamThatEndsEarlyOrFailsStopsTheTransfer) {
  auto h = make();
  h.record_offer();
  clock->advance(2000ms);
  std::vector<std::uint8_t> buf(8192);
  source->have = 6000;
  ASSERT_EQ(h.open("7-0", 1), 0);
  pn::test::LogCapture log;
  // The 8192-byte read could get just 6000 bytes. Returning them as a short read would look like a
  // normal end of file, so the whole read fails. Note the sign: read answers a negated errno, open
  // a plain one.
  EXPECT_EQ(h.read(1, 0, buf), -EIO);
  EXPECT_EQ(log.with_message("cfapi: \"f.bin\" ended at 6000 of 10000 bytes").size(), 1u);
  EXPECT_EQ(h.read(1, 0, buf), -EIO);  // a failed copy stays failed
  h.release(1);
  EXPECT_EQ(records, (std::vector<std::string>{"started:0", "failed:0:the transfer stopped"}));

  records.clear();
  source->read_error = "clipboard clip is gone: clipboard-disabled";
  ASSERT_EQ(h.open("7-0", 2), 0);
  // The first read starts at 4096, and the records count from there: started:4096, not started:0.
  EXPECT_EQ(h.read(2, 4096, buf), -EIO);
  h.release(2);
  EXPECT_EQ(records, (std::vector<std::string>{"started:4096", "failed:4096:the transfer stopped"}));

  records.clear();
  source->fetch_error = "peer has no LAN path; clipboard never transits the server";
  // The open succeeds although the fetch cannot start; the failure first shows in the read.
  ASSERT_EQ(h.open("7-0", 3), 0);
  EXPECT_EQ(h.read(3, 0, buf), -EIO);
  h.release(3);
  EXPECT_EQ(records, (std::vector<std::string>{"started:0", "failed:0:the transfer stopped"}));
  EXPECT_EQ(h.running(), 0u);
}

TEST_F(HydrationTest, ReadsToTheEndAreDoneAndACancelStopsTheNextRead) {
  auto h = make();
  h.record_offer();
  clock->advance(2000ms);
  source->have = 10'000;
  std::vector<std::uint8_t> buf(8192);
  ASSERT_EQ(h.open("7-0", 1), 0);
  EXPECT_EQ(h.read(1, 0, buf), 8192);
  // The 10,000 bytes arrive as 8192 and then 1808, and a read at the end gives 0. The second piece
  // adds no progress record of its own; the copy closes with done:10000.
  EXPECT_EQ(h.read(1, 8192, buf), 10'000 - 8192);
  EXPECT_EQ(h.read(1, 10'000, buf), 0);
  h.release(1);
  EXPECT_EQ(records, (std::vector<std::string>{"started:0", "progress:8192", "done:10000"}));

  records.clear();
  ASSERT_EQ(h.open("7-0", 2), 0);
  EXPECT_EQ(h.read(2, 0, std::span(buf).first(4096)), 4096);
  h.interrupted(2);
  // The source could serve these bytes, so the error comes from the interruption alone. The final
  // record keeps the 4096 bytes delivered before it.
  EXPECT_EQ(h.read(2, 4096, std::span(buf).first(4096)), -EINTR);
  h.release(2);
  EXPECT_EQ(records, (std::vector<std::string>{"started:0", "progress:4096", "failed:4096:the copy was cancelled"}));
}

// A copy's pages are dropped 20 s after it ends; a process on its way out
// stops those waits, and its exit, which waits for every thread it left
// (20 s in pn-headless, 5 s in the app), does not wait out the delay.
TEST_F(HydrationTest, AnEndedCopyIsEvictedAfterTheDelayAndAStopEndsTheWaitsWithoutOne) {
  // Declared before h, whose hook refers to them, so they are destroyed after it. The mutex is
  // needed because the eviction runs on a thread of its own.
  std::mutex m;
  std::condition_variable changed;
  std::vector<std::string> evicted;
  auto h = make([&](std::string_view identity) {
    std::lock_guard lock(m);
    evicted.emplace_back(identity);
    changed.notify_all();
  });
  h.record_offer();
  clock->advance(2000ms);
  source->have = 10'000;
  // Larger than the 10,000-byte item, so a single read finishes a copy.
  std::vector<std::uint8_t> buf(16'384);
  auto copy = [&](std::uint64_t handle) {
    ASSERT_EQ(h.open("7-0", handle), 0);
    EXPECT_EQ(h.read(handle, 0, buf), 10'000);
    h.release(handle);
  };
  // Waits in real time, not on the manual clock, and returns early once something has been
  // evicted. A long limit therefore waits for an eviction, and a short one shows that none came.
  auto evictions_within = [&](std::chrono::milliseconds limit) {
    std::unique_lock lock(m);
    changed.wait_for(lock, limit, [&] { return !evicted.empty(); });
    return evicted;
  };
  // Counts the eviction threads still left after a wait of up to 5 s, so 0 means that they have
  // all ended.
  auto evict_threads = [] {
    auto left = pn::wait_detached_threads(5s);
    return std::count(left.begin(), left.end(), "pn-cfapi-evict");
  };

  copy(1);
  clock->advance(19'999ms);
  // One millisecond short of the 20 s delay; the next advance completes it.
  EXPECT_TRUE(evictions_within(200ms).empty());
  clock->advance(1ms);
  EXPECT_EQ(evictions_within(5s), std::vector<std::string>{"7-0"});
  EXPECT_EQ(evict_threads(), 0);

  // The clock stands still from here: only the stop ends the wait.
  evicted.clear();
  copy(2);
  h.stop_evictions();
  EXPECT_EQ(evict_threads(), 0);
  copy(3);  // none scheduled once stopped
  EXPECT_EQ(evict_threads(), 0);
  // Passing the full delay shows that the evictions of copies 2 and 3 were dropped and not merely
  // postponed.
  clock->advance(20s);
  EXPECT_TRUE(evictions_within(200ms).empty());
}

}  // namespace
}  // namespace pn::desktop::clipboard

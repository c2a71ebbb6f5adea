/*
 * Checks the stream through which a paste reads one file, and the copy dialog that can cancel it.
 * The fixture's stream() ties a stream to a fake byte source, a code recorder and a manual clock,
 * while Records collects what reaches the progress sink. A copy normally gives a started record,
 * throttled progress and one final record, either done or failed, and releasing the stream can
 * produce that final record, so several tests drop the stream before they compare. The dialog
 * works on its own thread, which sleeps on the manual clock, so that test has to wait for the
 * sleeper before it advances the time.
 */
#include "shell/clipboard/paste_stream.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "platform/clock/clock.hpp"
#include "support/eventually.hpp"

namespace pn::desktop::clipboard {
namespace {

using namespace std::chrono_literals;

// The announced size is given to the stream separately, so bytes may hold less than the stream
// expects, as in the stalled copy below.
class BytesSource final : public ClipSource {
 public:
  std::string bytes;
  std::optional<std::string> fail;
  pn::Result<std::vector<promise_plan::AnnouncedFile>> file_list(std::string_view) override { return {}; }
  pn::Status clipboard_fetch(std::string_view) override { return {}; }
  pn::Result<std::size_t> read_at(std::string_view, std::string_view, std::uint64_t offset,
                                  std::span<std::uint8_t> buf) override {
    if (fail) return std::unexpected(PnError::io(*fail));
    if (offset >= bytes.size()) return 0;
    const std::size_t n = std::min(buf.size(), bytes.size() - static_cast<std::size_t>(offset));
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), n, buf.begin());
    return n;
  }
};

class Codes final : public ClipFailureReporter {
 public:
  void report(std::string_view code) override {
    std::lock_guard lock(mutex);
    seen.emplace_back(code);
  }
  std::mutex mutex;
  std::vector<std::string> seen;
};

// The sink is shared by the whole process and refers to this object, so it is installed for
// exactly as long as the object lives.
struct Records {
  Records() {
    set_paste_progress_sink(std::make_shared<ProgressSink>([this](const PasteProgress& p) {
      std::lock_guard lock(mutex);
      list.push_back(p.phase + ":" + std::to_string(p.bytes) + (p.error ? ":" + *p.error : ""));
    }));
  }
  ~Records() { set_paste_progress_sink(nullptr); }
  std::vector<std::string> get() {
    // Returns a copy made under the lock, so a comparison cannot collide with a record being
    // added.
    std::lock_guard lock(mutex);
    return list;
  }
  std::mutex mutex;
  std::vector<std::string> list;
};

// Stands in for the screen. The dialog thread calls it while the test thread looks at it, hence
// the mutex around the list and the atomics for the rest.
class RecordingFacility final : public DialogFacility {
 public:
  struct Shown final : ShownDialog {
    // A plain pointer, so the facility must outlive the dialogs it has shown.
    RecordingFacility* owner;
    explicit Shown(RecordingFacility* o) : owner(o) {}
    // Destroying the dialog is what closes it, so this is where the test learns of it.
    ~Shown() override { owner->closed = true; }
    void set_progress(std::uint64_t delivered, std::uint64_t total) override {
      // Packs both numbers into one atomic so they are seen together: 10 of 100 bytes gives 10 *
      // 1000 + 100 = 10,100. The pair stays unambiguous while total is below 1000.
      owner->last_progress = delivered * 1000 + total;
    }
    bool user_cancelled() override { return owner->cancel_pressed.load(); }
  };
  std::unique_ptr<ShownDialog> show(std::string_view title, std::string_view line) override {
    std::lock_guard lock(mutex);
    shown.emplace_back(std::string(title) + "|" + std::string(line));
    return std::make_unique<Shown>(this);
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return shown;
  }
  std::mutex mutex;
  std::vector<std::string> shown;
  std::atomic<bool> cancel_pressed{false};
  std::atomic<bool> closed{false};
  std::atomic<std::uint64_t> last_progress{0};
};

struct PasteStreamTest : ::testing::Test {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<BytesSource> source = std::make_shared<BytesSource>();
  std::shared_ptr<Codes> codes = std::make_shared<Codes>();
  Records records;

  std::unique_ptr<ClipFileStream> stream(std::uint64_t size, std::shared_ptr<CopyDialog> dialog = nullptr) {
    // Takes the clock the fixture holds at this moment, so a test that replaces it must do so
    // before it creates the stream.
    return std::make_unique<ClipFileStream>(PasteStreamInit{"clip-9", "dir/a.bin", size, source, codes, dialog, clock});
  }
};

TEST_F(PasteStreamTest, AReadPastTheEndGivesWhatThereIsThenDone) {
  source->bytes = "abcd";
  auto s = stream(4);
  std::uint8_t buf[10];
  // Starts at a value no read here can give, so it shows that the count was really written.
  std::uint32_t got = 99;
  EXPECT_EQ(s->read(buf, 10, &got), ComResult::Ok);
  EXPECT_EQ(got, 4u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "abcd");
  EXPECT_EQ(s->read(buf, 10, &got), ComResult::Ok);
  EXPECT_EQ(got, 0u);
  s.reset();
  // The second read, which got 0 bytes, and the release add nothing: done is recorded once.
  EXPECT_EQ(records.get(), (std::vector<std::string>{"started:0", "done:4"}));
  EXPECT_TRUE(codes->seen.empty());
  EXPECT_EQ(stream(4)->read(nullptr, 1, &got), ComResult::Pointer);
}

// A file of size 0 goes straight to done without a started record. The 8-byte stream is released
// before its first read and leaves no record at all.
TEST_F(PasteStreamTest, AnEmptyFileIsDoneAtOnceAndReleasingUnstartedReportsNothing) {
  auto s = stream(0);
  std::uint8_t buf[4];
  std::uint32_t got = 1;
  EXPECT_EQ(s->read(buf, 4, &got), ComResult::Ok);
  EXPECT_EQ(got, 0u);
  s.reset();
  stream(8).reset();
  EXPECT_EQ(records.get(), std::vector<std::string>{"done:0"});
}

TEST_F(PasteStreamTest, ProgressIsThrottledAndAReleaseMidFileCancelsThePaste) {
  source->bytes = std::string(100, 'x');
  auto s = stream(100);
  std::uint8_t buf[10];
  std::uint32_t got = 0;
  ASSERT_EQ(s->read(buf, 10, &got), ComResult::Ok);  // the clock starts 250 ms back
  // At 100 ms the second read brings the total to 20 without a record. At 250 ms the interval is
  // over, so the third read records 30.
  clock->advance(100ms);
  ASSERT_EQ(s->read(buf, 10, &got), ComResult::Ok);
  clock->advance(150ms);
  ASSERT_EQ(s->read(buf, 10, &got), ComResult::Ok);
  // A clone starts where the stream is and reports on its own.
  std::shared_ptr<ClipFileStream> copy;
  ASSERT_EQ(s->clone(&copy), ComResult::Ok);
  EXPECT_EQ(copy->position(), 30u);
  // Released at 30 of 100 bytes, which counts as a cancelled paste: one failed record and one
  // code.
  s.reset();
  EXPECT_EQ(records.get(),
            (std::vector<std::string>{"started:0", "progress:10", "progress:30", "failed:30:the paste was cancelled"}));
  EXPECT_EQ(codes->seen, std::vector<std::string>{"clip-paste-failed"});
  ASSERT_EQ(copy->read(buf, 10, &got), ComResult::Ok);
  // Index 4 is the fifth record, after the four of the original stream, whose cancellation does
  // not affect the clone.
  EXPECT_EQ(records.get().at(4), "started:30");
}

TEST_F(PasteStreamTest, FailedReadsAreReadFaultsWithOneFinalRecord) {
  source->fail = "clipboard clip stalled: no bytes arrived in time";
  auto s = stream(10);
  std::uint8_t buf[4];
  std::uint32_t got = 0;
  EXPECT_EQ(s->read(buf, 4, &got), ComResult::ReadFault);
  // A failed read must not move the position.
  EXPECT_EQ(s->position(), 0u);
  // The stream stays failed, and the repeated read adds neither a record nor a code.
  EXPECT_EQ(s->read(buf, 4, &got), ComResult::ReadFault);
  s.reset();
  EXPECT_EQ(records.get(), (std::vector<std::string>{
                               "started:0", "failed:0:io error: clipboard clip stalled: no bytes arrived in time"}));
  EXPECT_EQ(codes->seen, std::vector<std::string>{"clip-paste-failed"});

  // The core gone.
  auto orphan = std::make_unique<ClipFileStream>(
      PasteStreamInit{"clip-9", "a", 10, std::weak_ptr<ClipSource>{}, codes, nullptr, clock});
  // An expired source takes the same path as a failing one, but the record has its own wording.
  EXPECT_EQ(orphan->read(buf, 4, &got), ComResult::ReadFault);
  EXPECT_EQ(records.get().back(), "failed:0:pellun is not running");
}

TEST_F(PasteStreamTest, SeekStatAndCopyTo) {
  source->bytes = "abcd";
  auto s = stream(4);
  std::uint64_t pos = 7;
  EXPECT_EQ(s->seek(-1, 0, &pos), ComResult::InvalidFunction);
  // A refused seek leaves the caller's position variable alone.
  EXPECT_EQ(pos, 7u);
  // Origins are 0 for the start, 1 for the current position and 2 for the end, so 3 is invalid.
  EXPECT_EQ(s->seek(1, 3, &pos), ComResult::InvalidFunction);
  EXPECT_EQ(s->seek(INT64_MAX, 0, &pos), ComResult::Ok);
  // Twice 2^63 - 1 is 2^64 - 2, which still fits into 64 bits; the 2 added next would make it
  // 2^64.
  EXPECT_EQ(s->seek(INT64_MAX, 1, &pos), ComResult::Ok);
  EXPECT_EQ(s->seek(2, 1, &pos), ComResult::InvalidFunction);  // past 2^64 - 1
  EXPECT_EQ(s->seek(10, 2, &pos), ComResult::Ok);
  // Positions beyond the end are allowed: the 4-byte size plus 10 is 14. A read there gets 0 bytes
  // and completes the copy.
  EXPECT_EQ(pos, 14u);
  std::uint8_t buf[4];
  std::uint32_t got = 5;
  EXPECT_EQ(s->read(buf, 4, &got), ComResult::Ok);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(records.get(), std::vector<std::string>{"done:14"});

  StreamStat st;
  EXPECT_EQ(s->stat(&st), ComResult::Ok);
  EXPECT_FALSE(st.has_name);
  EXPECT_EQ(st.type, 2u);
  EXPECT_EQ(st.size, 4u);
  EXPECT_EQ(s->stat(nullptr), ComResult::Pointer);
  EXPECT_EQ(s->write(), ComResult::AccessDenied);

  source->bytes = std::string(200'000, 'y');
  auto big = stream(200'000);
  std::string sink;
  std::vector<std::size_t> pieces;
  const ClipFileStream::Target target = [&](std::span<const std::uint8_t> piece) {
    pieces.push_back(piece.size());
    sink.append(piece.begin(), piece.end());
    return ComResult::Ok;
  };
  std::uint64_t read = 0, written = 0;
  EXPECT_EQ(big->copy_to(&target, 150'000, &read, &written), ComResult::Ok);
  EXPECT_EQ(read, 150'000u);
  EXPECT_EQ(written, 150'000u);
  // The copy goes in pieces of at most 65,536 bytes: two full ones make 131,072, and 18,928 are
  // left of the 150,000 requested.
  EXPECT_EQ(pieces, (std::vector<std::size_t>{65'536, 65'536, 18'928}));
  EXPECT_EQ(big->copy_to(nullptr, 1, &read, &written), ComResult::Pointer);
  const ClipFileStream::Target refusing = [](std::span<const std::uint8_t>) { return ComResult::AccessDenied; };
  read = 1;
  EXPECT_EQ(big->copy_to(&refusing, 10, &read, &written), ComResult::AccessDenied);
  // When the target refuses a piece, its error is passed on and the caller's count keeps the value
  // it had.
  EXPECT_EQ(read, 1u);
}

TEST_F(PasteStreamTest, TheCopyDialogShowsOnlyForACopyThatLasts) {
  auto facility = std::make_shared<RecordingFacility>();
  source->bytes = "abcd";
  {
    // Done within 500 ms: the dialog thread ends without a dialog.
    auto quick = stream(4, std::make_shared<CopyDialog>("dir/a.bin", 4, clock, facility));
    std::uint8_t buf[8];
    std::uint32_t got = 0;
    ASSERT_EQ(quick->read(buf, 8, &got), ComResult::Ok);
    // The thread may have seen the copy complete before it slept at all.
    for (int i = 0; i < 6; ++i)
      if (pn::test::eventually([&] { return clock->sleepers() > 0; }, 2s)) clock->advance(100ms);
  }
  EXPECT_TRUE(facility->seen().empty());

  // A stalled copy: shown at 500 ms, cancelled by the user, the next read fails.
  clock = std::make_shared<ManualClock>();
  // Ten bytes of an announced 100 leave the copy unfinished after one read, so the delay before
  // the dialog can run out.
  source->bytes = std::string(10, 'z');
  // The test keeps its own pointer, because it asks the dialog later whether it was cancelled.
  auto dialog = std::make_shared<CopyDialog>("dir/a.bin", 100, clock, facility);
  auto slow = stream(100, dialog);
  std::uint8_t buf[10];
  std::uint32_t got = 0;
  ASSERT_EQ(slow->read(buf, 10, &got), ComResult::Ok);
  EXPECT_EQ(got, 10u);
  for (int i = 0; i < 4; ++i) {
    // The dialog thread must be asleep before the time moves, or the step could pass before its
    // sleep began and would not wake it.
    clock->wait_for_sleepers(1);
    clock->advance(100ms);
  }
  clock->wait_for_sleepers(1);
  // At 400 ms the thread is asleep again, so it has had its chance to act and still shows nothing.
  // The next 100 ms reach the limit of 500.
  EXPECT_TRUE(facility->seen().empty());
  clock->advance(100ms);
  // The clock has moved, but the other thread still needs real time to run, so the test polls.
  ASSERT_TRUE(pn::test::eventually([&] { return !facility->seen().empty(); }, 60s));
  EXPECT_EQ(facility->seen(), std::vector<std::string>{"pellun|Copying dir/a.bin"});
  EXPECT_TRUE(pn::test::eventually([&] { return facility->last_progress.load() == 10 * 1000 + 100; }, 60s));
  facility->cancel_pressed = true;
  clock->wait_for_sleepers(1);
  clock->advance(100ms);
  // The button is noticed when the thread next wakes, hence the extra 100 ms. Both effects are
  // awaited, since the dialog closes on the other thread.
  ASSERT_TRUE(pn::test::eventually([&] { return dialog->cancelled() && facility->closed.load(); }, 60s));
  EXPECT_EQ(slow->read(buf, 10, &got), ComResult::ReadFault);
  EXPECT_EQ(records.get().back(), "failed:10:the copy was cancelled");
  EXPECT_EQ(codes->seen, std::vector<std::string>{"clip-paste-failed"});
}

}  // namespace
}  // namespace pn::desktop::clipboard

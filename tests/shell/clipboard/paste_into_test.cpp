/*
 * Tests pasting a held clip into a folder, either by calling run_paste_into directly or through
 * admit_paste_request, which refuses a request or hands it to a worker thread. PasteEnv joins the
 * held clip, the busy flag, a fake source, a reporter and a scripted confirmation. A paste checks
 * the folder and the clip, asks for confirmation, fetches and then writes; where it stopped is
 * read from the exact log message, the reported codes and the folder's content. The busy flag is
 * set before run_paste_into starts and must be clear when it returns.
 */
#include "shell/clipboard/paste_into.hpp"

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace pn::desktop::clipboard::paste_into {
namespace {

namespace fs = std::filesystem;

// The result members can hold a value or an error, so a test chooses for each step whether it
// succeeds. The fetch counter is atomic because a paste may run on a worker thread.
struct FakeSource final : ClipSource {
  pn::Result<std::vector<promise_plan::AnnouncedFile>> files = std::vector<promise_plan::AnnouncedFile>{};
  std::map<std::string, std::string> bytes;
  pn::Status fetch_result;
  std::atomic<int> fetches{0};

  pn::Result<std::vector<promise_plan::AnnouncedFile>> file_list(std::string_view clip_id) override {
    EXPECT_EQ(clip_id, "clip-1");
    return files;
  }
  pn::Status clipboard_fetch(std::string_view) override {
    ++fetches;
    return fetch_result;
  }
  pn::Result<std::size_t> read_at(std::string_view, std::string_view path, std::uint64_t offset,
                                  std::span<std::uint8_t> buf) override {
    auto it = bytes.find(std::string(path));
    // A path without an entry in bytes fails to read, which lets a test break one file of a clip
    // while the others succeed.
    if (it == bytes.end()) return pn::fail(pn::ErrorKind::Io, "stream {} stalled", path);
    // Ends the stream, and keeps the subtraction below from wrapping around.
    if (offset >= it->second.size()) return 0;
    const std::size_t n = std::min<std::size_t>(buf.size(), it->second.size() - offset);
    std::memcpy(buf.data(), it->second.data() + offset, n);
    return n;
  }
};

struct FakeReporter final : ClipFailureReporter {
  std::mutex m;
  std::vector<std::string> codes;
  void report(std::string_view code) override {
    // A worker thread may report while the test thread is running.
    std::lock_guard l(m);
    codes.emplace_back(code);
  }
};

// Kept apart from the gtest fixture so that the table test can build a fresh environment for each
// case.
struct PasteEnv {
  HeldClipSlot held{"clipboard held lock"};
  std::atomic<bool> busy{false};
  std::shared_ptr<FakeSource> source = std::make_shared<FakeSource>();
  std::shared_ptr<FakeReporter> reporter = std::make_shared<FakeReporter>();
  std::vector<std::string> confirm_texts;
  bool answer = true;
  // Has to be declared after held and busy, because members are initialised in the order of
  // declaration and this one is built from both.
  PasteContext ctx{held, busy, [this](const std::string& title, const std::string& text) {
                     EXPECT_EQ(title, "pellun");
                     EXPECT_TRUE(busy.load()) << "the busy flag is held while the box is up";
                     confirm_texts.push_back(text);
                     return answer;
                   }};
  pn::test::TempDir dir;
  pn::test::LogCapture logs;

  // The id must be clip-1, which the fake source's file_list checks for.
  void hold() { *held.lock() = HeldClip{"clip-1", source, reporter}; }
  // Runs the worker's body the way an admitted request does.
  void run(const std::string& folder) {
    // Admission would normally take the flag; run_paste_into gives it back itself, on refusals as
    // well as on success.
    busy = true;
    run_paste_into(ctx, folder);
    EXPECT_FALSE(busy.load());
  }
  // Level and message must both match exactly, so a change in wording or severity fails the tests.
  bool logged(pn::log::Level level, const std::string& message) {
    for (const auto& e : logs.events())
      if (e.level == level && e.message == message) return true;
    return false;
  }
};

struct Fixture : ::testing::Test, PasteEnv {};

TEST_F(Fixture, NothingHeldRefusesAtAdmissionWithoutAThread) {
  admit_paste_request(ctx, dir.path().string());
  // Checked straight after the call, without a wait, so the refusal has to be logged on the
  // calling thread.
  EXPECT_TRUE(logged(pn::log::Level::Info,
                     "paste into " + dir.path().string() + " refused: pellun is not holding any copied files"));
  EXPECT_FALSE(busy.load());
  EXPECT_TRUE(confirm_texts.empty());
}

TEST_F(Fixture, ConfirmedPasteFetchesAndWritesEveryItem) {
  hold();
  // Three files but two top-level items, D and x.txt. The folder D has to be created on the way,
  // since the clip does not list it by itself.
  source->files = std::vector<promise_plan::AnnouncedFile>{{"D/a", 2}, {"D/b", 1}, {"x.txt", 3}};
  source->bytes = {{"D/a", "aa"}, {"D/b", "b"}, {"x.txt", "xxx"}};
  run(dir.path().string());
  // One fetch covers the whole clip, however many files it holds.
  EXPECT_EQ(source->fetches, 1);
  ASSERT_EQ(confirm_texts.size(), 1u);
  // Top-level items are counted, not files.
  EXPECT_EQ(confirm_texts[0], "Paste 2 items from pellun into\n" + dir.path().string() +
                                  "?\n\nThe files will be downloaded from the device that copied them.");
  std::ifstream in(dir / "D" / "a");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "aa");
  EXPECT_TRUE(logged(pn::log::Level::Info, "pasted the held clip into " + dir.path().string()));
  EXPECT_TRUE(reporter->codes.empty());
}

TEST(PasteInto, OneItemIsWordedInTheSingular) {
  // The first 30 characters are the opening line with its line break; the folder after it is left
  // out of the comparison.
  EXPECT_EQ(confirm_text(1, "/f").substr(0, 30), "Paste 1 item from pellun into\n");
}

TEST(PasteInto, RefusalsBeforeTheBox) {
  struct Case {
    const char* what;
    std::function<std::string(PasteEnv&)> setup;  // answers the folder to paste into
    // A "{}" is replaced by the folder, which is known only after setup has run, because it lies
    // in a temporary directory.
    std::string refusal;
    // Empty when the refusal is logged but no code is reported.
    std::vector<std::string> codes;
  };
  const std::vector<Case> cases = {
      {"a file instead of a folder",
       [](PasteEnv& f) {
         f.hold();
         std::ofstream(f.dir / "file") << "x";
         return (f.dir / "file").string();
       },
       "{} is not a folder", {}},
      {"the core session is gone",
       [](PasteEnv& f) {
         f.hold();
         // The held clip does not keep the source alive, so dropping this pointer is enough to
         // make the session count as gone.
         f.source.reset();
         return f.dir.path().string();
       },
       "pellun is not running", {}},
      {"the clip stream table does not know the clip",
       [](PasteEnv& f) {
         f.hold();
         f.source->files = pn::fail(pn::ErrorKind::InvalidArgument, "no streamable clipboard clip clip-1");
         return f.dir.path().string();
       },
       "that clipboard item is gone (invalid argument: no streamable clipboard clip clip-1)", {"clip-expired"}},
      {"every announced path is refused",
       [](PasteEnv& f) {
         f.hold();
         // The first path climbs out of the target folder and the second contains a backslash,
         // which Windows treats as a separator. With both refused, no item is left to paste.
         f.source->files = std::vector<promise_plan::AnnouncedFile>{{"../up", 1}, {"a\\b", 1}};
         return f.dir.path().string();
       },
       "nothing in that clipboard item was safe to write", {"clip-paste-failed"}},
  };
  for (const Case& c : cases) {
    PasteEnv f;
    const std::string folder = c.setup(f);
    f.run(folder);
    std::string refusal = c.refusal;
    if (auto at = refusal.find("{}"); at != std::string::npos) refusal.replace(at, 2, folder);
    EXPECT_TRUE(f.logged(pn::log::Level::Warn, "paste into " + folder + " refused: " + refusal)) << c.what;
    EXPECT_TRUE(f.confirm_texts.empty()) << c.what;
    EXPECT_EQ(f.reporter->codes, c.codes) << c.what;
  }
}

TEST_F(Fixture, CancelLogsTheCancellationAndFetchesNothing) {
  hold();
  source->files = std::vector<promise_plan::AnnouncedFile>{{"a", 1}};
  answer = false;
  const std::string folder = dir.path().string();
  run(folder);
  EXPECT_EQ(source->fetches, 0);
  const auto events = logs.events();
  // The test looks at the last two events from the end, so lines logged earlier do not matter, but
  // the order of these two does.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2].message,
            "paste of 1 item into " + folder + " cancelled at the confirmation — no fetch");
  EXPECT_EQ(events[events.size() - 2].level, pn::log::Level::Info);
  EXPECT_EQ(events.back().message, "paste into " + folder + " refused: the paste was cancelled");
  EXPECT_EQ(events.back().level, pn::log::Level::Warn);
  // Cancelling must leave no trace in the folder, not even an empty file.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// InvalidArgument is what a source answers for a clip it no longer knows, so it is reported as
// expired; a transport error is reported as a failed paste.
TEST_F(Fixture, AFetchThatCannotStartPicksTheCodeByKind) {
  for (auto [kind, code] : {std::pair{pn::ErrorKind::InvalidArgument, "clip-expired"},
                            std::pair{pn::ErrorKind::Transport, "clip-paste-failed"}}) {
    // Codes from the first round would otherwise be compared again in the second.
    reporter->codes.clear();
    hold();
    source->files = std::vector<promise_plan::AnnouncedFile>{{"a", 1}};
    source->fetch_result = pn::fail(kind, "peer gone");
    run(dir.path().string());
    EXPECT_EQ(reporter->codes, std::vector<std::string>{code});
    const std::string display = pn::PnError(kind, "peer gone").display();
    EXPECT_TRUE(logged(pn::log::Level::Warn, "paste into " + dir.path().string() +
                                                 " refused: could not start the transfer (" + display + ")"));
  }
}

// Items are written in order and not rolled back: "first" stays on disk, and "second" leaves no
// partial file. The message says failed and not refused, since the paste had already begun.
TEST_F(Fixture, AFailedWriteReportsAndKeepsEarlierItems) {
  hold();
  source->files = std::vector<promise_plan::AnnouncedFile>{{"first", 1}, {"second", 1}};
  source->bytes = {{"first", "1"}};  // "second" stalls
  const std::string folder = dir.path().string();
  run(folder);
  EXPECT_TRUE(logged(pn::log::Level::Warn, "paste of clip clip-1 into " + folder + " failed: " +
                                               pn::PnError(pn::ErrorKind::Io, "stream second stalled").display()));
  EXPECT_EQ(reporter->codes, std::vector<std::string>{"clip-paste-failed"});
  EXPECT_TRUE(fs::exists(dir / "first"));
  EXPECT_FALSE(fs::exists(dir / "second"));
}

// The confirmation blocks until the test lets it go, which holds the first paste at a known point.
// The third request gets the second box, because the second request was dropped without one.
TEST_F(Fixture, ASecondRequestWhileTheBoxIsUpIsDroppedAndAThirdIsAdmittedAfter) {
  hold();
  source->files = std::vector<promise_plan::AnnouncedFile>{{"a", 1}};
  std::mutex m;
  std::condition_variable cv;
  bool box_up = false, release = false;
  int boxes = 0;
  std::promise<void> second_done;
  ctx.confirm = [&](const std::string&, const std::string&) {
    std::unique_lock l(m);
    ++boxes;
    box_up = true;
    cv.notify_all();
    // Waiting gives up m, so the test thread can take it to see box_up and set release. Since
    // release then stays true, the next box returns at once.
    cv.wait(l, [&] { return release; });
    box_up = false;
    // A promise can be fulfilled only once, so it is tied to the second box.
    if (boxes == 2) second_done.set_value();
    return false;
  };
  const std::string folder = dir.path().string();
  admit_paste_request(ctx, folder);
  {
    std::unique_lock l(m);
    // Makes sure that the first box is really open before the second request is sent.
    cv.wait(l, [&] { return box_up; });
  }
  admit_paste_request(ctx, folder);
  EXPECT_TRUE(logged(pn::log::Level::Warn,
                     "paste into " + folder + " dropped: a paste confirmation is already on screen"));
  {
    std::lock_guard l(m);
    release = true;
  }
  cv.notify_all();
  // The flag drops when the box closes; then a new request gets its own box.
  while (busy.load()) std::this_thread::yield();
  admit_paste_request(ctx, folder);
  // Bounded, so a request that never gets its box fails the test and does not hang it.
  ASSERT_EQ(second_done.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(boxes, 2);
  while (busy.load()) std::this_thread::yield();
  // The workers use the context until their last line: wait for both.
  const std::string last = "paste into " + folder + " refused: the paste was cancelled";
  while (logs.with_message(last).size() < 2) std::this_thread::yield();
}

}  // namespace
}  // namespace pn::desktop::clipboard::paste_into

/*
 * Feeds hand-made events to a receive sink and checks what ends up on disk, in the session record,
 * in the listener's calls and in the history. Each test builds its own fixture, which supplies the
 * directories, record, listener and clock that the sink works on. The offer comes first in each
 * test, since it announces the ids, names and sizes; progress, completion or failure events then
 * refer to those ids. A completed file arrives as a partial file on disk, which the sink moves to
 * its final place. An optional interceptor can claim a file and take over its destination and
 * outcome.
 */
#include "services/sessions/receiver/receive_sink.hpp"

#include <gtest/gtest.h>

#include "core/services/sessions/receiver/receiver_fixture.hpp"

namespace pn {
namespace {

using sessions::sink_event::FileCompleted;
using sessions::sink_event::FileFailed;
using sessions::sink_event::FilesOffered;
using sessions::sink_event::Progress;
using test::hex16;
using test::id16;

// Reads in binary, so the bytes compare exactly. A file that cannot be opened yields an empty
// string, which is why the tests compare against non-empty contents.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ReceiveSink, TakenNamesAreNumberedAndExistingFilesSurvive) {
  test::ReceiverFixture f;
  // The temporary stream closes at the end of this statement, so the file is complete on disk
  // before the sink looks for a free name.
  std::ofstream(f.dir / "downloads" / "photo.jpg") << "mine";
  auto sink = f.sink();
  // Folder parts are dropped for both slash styles, so all three names come down to photo.jpg.
  // That name is taken, and numbering starts at 2, giving (2), (3) and (4) in order of completion.
  sink->handle(FilesOffered{f.record->session_id,
                            {f.file(1, "photo.jpg", 3), f.file(2, "DCIM\\photo.jpg", 3), f.file(3, "a/photo.jpg", 3)}});
  sink->handle(FileCompleted{id16(1), "photo.jpg", f.partial(1, "one")});
  sink->handle(FileCompleted{id16(2), "DCIM\\photo.jpg", f.partial(2, "two")});
  sink->handle(FileCompleted{id16(3), "a/photo.jpg", f.partial(3, "thr")});
  EXPECT_EQ(slurp(f.dir / "downloads" / "photo.jpg"), "mine");
  EXPECT_EQ(slurp(f.dir / "downloads" / "photo (2).jpg"), "one");
  EXPECT_EQ(slurp(f.dir / "downloads" / "photo (3).jpg"), "two");
  EXPECT_EQ(slurp(f.dir / "downloads" / "photo (4).jpg"), "thr");
  // One session call for the offer, then one call per completed file, so the first completion is
  // at index 1.
  ASSERT_EQ(f.listener->calls.size(), 4u);
  EXPECT_EQ(f.listener->calls[0].what, "session");
  EXPECT_EQ(f.listener->calls[0].file, "Alice");
  EXPECT_EQ(f.listener->calls[1].detail, (f.dir / "downloads" / "photo (2).jpg").string());
  EXPECT_EQ(f.record->completed.lock()->at(hex16(3)), (f.dir / "downloads" / "photo (4).jpg").string());
}

TEST(ReceiveSink, APlantedLinkAtTheTargetNameIsNeitherFollowedNorReplaced) {
  test::ReceiverFixture f;
  // One link to a file outside, one dangling (the metadata lookup sees it as free).
  std::ofstream(f.dir / "outside") << "secret";
  std::filesystem::create_symlink(f.dir / "outside", f.dir / "downloads" / "a.txt");
  std::filesystem::create_symlink(f.dir / "nowhere", f.dir / "downloads" / "b.txt");
  auto sink = f.sink();
  sink->handle(FilesOffered{f.record->session_id, {f.file(1, "a.txt", 3), f.file(2, "b.txt", 3)}});
  sink->handle(FileCompleted{id16(1), "a.txt", f.partial(1, "aaa")});
  sink->handle(FileCompleted{id16(2), "b.txt", f.partial(2, "bbb")});
  EXPECT_EQ(slurp(f.dir / "outside"), "secret");
  // exists() follows links, so this would be true if the sink had written through the dangling
  // link and created its target. The next check looks at the link itself and shows it was left in
  // place.
  EXPECT_FALSE(std::filesystem::exists(f.dir / "nowhere"));
  EXPECT_TRUE(std::filesystem::is_symlink(f.dir / "downloads" / "b.txt"));
  EXPECT_EQ(slurp(f.dir / "downloads" / "a (2).txt"), "aaa");
  EXPECT_EQ(slurp(f.dir / "downloads" / "b (2).txt"), "bbb");
}

TEST(ReceiveSink, UnsafeNamesFailTheFileWithTheQuotedName) {
  test::ReceiverFixture f;
  auto sink = f.sink();
  // The length is needed: without it the string would stop at the NUL and hold just "a".
  const std::string nul("a\0b", 3);
  sink->handle(FilesOffered{f.record->session_id, {f.file(1, "..", 1), f.file(2, nul, 1), f.file(3, "x\"\\\n", 1)}});
  sink->handle(FileCompleted{id16(1), "..", f.partial(1, "1")});
  sink->handle(FileCompleted{id16(2), nul, f.partial(2, "2")});
  sink->handle(FileCompleted{id16(3), "x\"\\\n", f.partial(3, "3")});
  // Copies the map while the lock is held and releases it at the end of the statement, so the
  // checks below work on a stable snapshot.
  auto failed = *f.record->failed.lock();
  EXPECT_EQ(failed.at(hex16(1)), R"(unsafe-file-name: "..")");
  // Quotes, backslashes and control characters are escaped in the reason, so a sender's file name
  // cannot put a raw NUL or line break into it.
  EXPECT_EQ(failed.at(hex16(2)), R"(unsafe-file-name: "a\u{0}b")");
  EXPECT_EQ(failed.at(hex16(3)), R"(unsafe-file-name: "x\"\\\n")");
  ASSERT_EQ(f.listener->calls.back().what, "failed");
  EXPECT_EQ(f.listener->calls[1].detail, R"(unsafe-file-name: "..")");
  // Nothing reached the download directory; the history failed on the short code.
  EXPECT_TRUE(std::filesystem::is_empty(f.dir / "downloads"));
  EXPECT_NE(f.history_file().find(R"("status":"failed")"), std::string::npos);
  EXPECT_NE(f.history_file().find(R"("failure_reason":"unsafe-file-name")"), std::string::npos);
}

TEST(ReceiveSink, AMoveThatFailsIsCouldNotWriteDownload) {
  test::ReceiverFixture f;
  auto sink = f.sink();
  sink->handle(FilesOffered{f.record->session_id, {f.file(1, "gone.bin", 1)}});
  // This partial file was never created, so the move itself fails although the name is fine. The
  // reason is a plain code without the path.
  sink->handle(FileCompleted{id16(1), "gone.bin", f.dir / "partial" / "missing.part"});
  EXPECT_EQ(f.record->failed.lock()->at(hex16(1)), "could-not-write-download");
  EXPECT_EQ(f.listener->calls.back().detail, "could-not-write-download");
}

// Claims file 1 and leaves other ids alone, noting each callback as a short text so a test can
// compare the calls and their order in one go.
class ClaimingInterceptor final : public sessions::SinkInterceptor {
 public:
  explicit ClaimingInterceptor(std::filesystem::path dest) : dest_(std::move(dest)) {}
  bool claims(const std::string& id) override { return id == hex16(1); }
  // A path here redirects the finished file; nullopt leaves it to the usual download folder. It
  // has to agree with claims() about which ids are taken.
  std::optional<std::filesystem::path> destination(const std::string& id, const std::string&) override {
    if (id == hex16(1)) return dest_;
    return std::nullopt;
  }
  void progress(const std::string& id, const std::string& text, std::uint64_t bytes) override {
    seen.push_back("progress " + id.substr(0, 2) + " " + text + " " + std::to_string(bytes));
  }
  // The variant holds the final path on success and the reason on failure. It can be called more
  // than once for an id, as the late failure below shows.
  void outcome(const std::string& id, std::variant<std::filesystem::path, std::string> r) override {
    seen.push_back("outcome " + id.substr(0, 2) + " " +
                   (r.index() == 0 ? std::get<0>(r).filename().string() : std::get<1>(r)));
  }
  std::vector<std::string> seen;

 private:
  std::filesystem::path dest_;
};

TEST(ReceiveSink, AClaimedFileNeverReachesTheListener) {
  test::ReceiverFixture f;
  auto icpt = std::make_shared<ClaimingInterceptor>(f.dir / "elsewhere.bin");
  auto sink = f.sink(icpt);
  sink->handle(FilesOffered{f.record->session_id, {f.file(1, "claimed.bin", 2), f.file(2, "mine.bin", 2)}});
  // Of the four numbers, the first is the byte count handed to the interceptor, hence "progress 01
  // t 2".
  sink->handle(Progress{f.record->session_id, id16(1), "t", {2, 22, 1, 4096}});
  sink->handle(FileCompleted{id16(1), "claimed.bin", f.partial(1, "cc")});
  // A failure that arrives after the completion still goes to the interceptor as a second outcome,
  // and the listener hears nothing of it.
  sink->handle(FileFailed{id16(1), "late failure"});
  sink->handle(FileCompleted{id16(2), "mine.bin", f.partial(2, "mm")});
  EXPECT_EQ(icpt->seen, (std::vector<std::string>{"progress 01 t 2", "outcome 01 elsewhere.bin", "outcome 01 late failure"}));
  EXPECT_EQ(slurp(f.dir / "elsewhere.bin"), "cc");
  // The offer was claimed: no session call; progress goes on to the listener all the same.
  std::vector<std::string> whats;
  // For progress and completion calls the file field starts with the hex id, so two characters are
  // enough to tell the files apart.
  for (auto& c : f.listener->calls) whats.push_back(c.what + " " + c.file.substr(0, 2));
  EXPECT_EQ(whats, (std::vector<std::string>{"progress 01", "completed 02"}));
}

TEST(ReceiveSink, ProgressCarriesTheOfferedSizeAndTheRate) {
  test::ReceiverFixture f;
  auto sink = f.sink();
  sink->handle(FilesOffered{f.record->session_id, {f.file(1, "big.bin", 1'000'000)}});
  // Each pair is a wait and a byte total. The waits add up, so the samples fall at 0, 100 and 300
  // ms.
  const std::pair<int, std::uint64_t> steps[] = {{0, 0}, {100, 1000}, {200, 2000}};
  for (auto [ms, bytes] : steps) {
    f.clock->advance(std::chrono::milliseconds(ms));
    sink->handle(Progress{f.record->session_id, id16(1), "", {bytes, bytes + 20, 1, 4096}});
  }
  ASSERT_EQ(f.listener->progress.size(), 3u);
  // At 100 ms there is no rate yet and 0 is reported. At 300 ms it is taken from the first sample
  // on: 2000 bytes in 300 ms, or 6666 bytes per second after integer division.
  EXPECT_EQ(f.listener->progress[1].bytes_per_sec, 0u);
  EXPECT_EQ(f.listener->progress[2].bytes_per_sec, 2000u * 1000 / 300);
  // The progress events carry no total, so this value must have been kept from the offer.
  EXPECT_EQ(f.listener->progress[2].total_size, 1'000'000u);
  EXPECT_EQ(f.listener->progress[2].committed_sealed, 2020u);
}

}  // namespace
}  // namespace pn

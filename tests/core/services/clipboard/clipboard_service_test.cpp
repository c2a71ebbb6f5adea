/*
 * Drives a ClipboardService on a manual clock and a temporary directory. Remote clips enter
 * through accept_remote, file bytes through staged_path, sink_progress and sink_complete, and the
 * outcome is read from recorded events, the history or the read streams. Tests with a blocked
 * reader wait until it is counted as waiting before they change the state under it. A clip must be
 * newer than the current one to be taken, which is why many clips here carry a time of now() plus
 * a little.
 */
#include "services/clipboard/clipboard_service.hpp"

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "domain/crypto/encoding.hpp"
#include "platform/posix/file_storage.hpp"
#include "services/clipboard/copied_files.hpp"
#include "services/clipboard/staging.hpp"
#include "support/temp_dir.hpp"

namespace pn {
namespace {

using clipboard::ClipKind;
using clipboard::ClipRecord;

const std::string kA(64, 'a');
const std::string kB(64, 'b');

// Keeps the service's events in the order of delivery. The mutex covers both the append and the
// copy in of(), so a test may ask for events while another thread delivers one.
struct Recorder final : clipboard::ClipboardListener {
  std::mutex mutex;
  std::vector<clipboard::ClipboardEvent> events;
  void on_clipboard_event(const clipboard::ClipboardEvent& e) override {
    std::lock_guard l(mutex);
    events.push_back(e);
  }
  // Returns copies of the events that hold a T and skips the others, so the result stays valid
  // while more events arrive.
  template <class T>
  std::vector<T> of() {
    std::lock_guard l(mutex);
    std::vector<T> out;
    for (auto& e : events)
      if (auto* t = std::get_if<T>(&e)) out.push_back(*t);
    return out;
  }
};

// Sets only the first byte of the id, so two files are told apart by that byte alone. With hashed
// false the sha256 is left unset, which the service takes as a hash not known yet and answers with
// the longer read deadline.
FileMeta file(std::string name, std::uint64_t size, std::uint8_t id, bool hashed = true) {
  FileMeta f;
  f.file_name = std::move(name);
  f.size = size;
  f.file_id[0] = id;
  if (hashed) f.sha256[0] = 1;
  return f;
}

class ClipboardServiceTest : public ::testing::Test {
 protected:
  // The order of these members matters: fs needs the directory's path, and svc needs the clock and
  // fs. Destruction runs the other way, so the directory outlives the service that stages into it.
  test::TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<platform::posix::FileStorage> fs = std::make_shared<platform::posix::FileStorage>(dir.path());
  std::shared_ptr<ClipboardService> svc = std::make_shared<ClipboardService>(true, clock, fs);
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();

  void SetUp() override { svc->set_listener(rec); }

  std::int64_t now() const { return clock->unix_now_ms(); }
  // Polls for about 10 s at most (5000 rounds of 2 ms). ASSERT_EQ returns from this helper only,
  // so after a failure the calling test still runs on.
  void wait_for_readers(std::size_t n) {
    for (int i = 0; i < 5000 && svc->streams().waiting() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(svc->streams().waiting(), n);
  }

  ClipRecord text(std::string t, std::int64_t ts, std::string origin = kA) {
    auto c = ClipRecord::new_text(std::move(origin), std::move(t), ts);
    return *c;
  }
  // Builds the record field by field with a fresh clip id and always kA as origin. Without rel the
  // files have no folder structure and are staged under their flat names.
  ClipRecord files(std::vector<FileMeta> fs_, std::int64_t ts, std::optional<std::vector<std::string>> rel = {}) {
    ClipRecord c;
    c.clip_id = *clipboard::new_clip_id();
    c.origin_device = kA;
    c.kind = ClipKind::Files;
    c.files = std::move(fs_);
    c.rel_paths = std::move(rel);
    c.ts_ms = ts;
    return c;
  }
  // Stages one file as a receiver would: the path, bytes, then completion.
  std::filesystem::path stage(const FileMeta& f, std::string_view bytes) {
    const auto id = encoding::to_hex(f.file_id);
    auto path = svc->staged_path(id, "fallback.bin");
    EXPECT_TRUE(path);
    // The stream is a temporary that closes at the end of this statement, so the bytes are in the
    // file before progress is reported.
    std::ofstream(*path) << bytes;
    svc->sink_progress(id, *path, bytes.size());
    svc->sink_complete(id, *path);
    return *path;
  }
};

TEST_F(ClipboardServiceTest, RemoteClipRefusals) {
  struct Case {
    const char* name;
    std::int64_t ts_offset;
    std::size_t text_bytes;
    std::optional<std::string> error_start;
  };
  // The clock limit is inclusive at 60,000 ms and the text limit at 65,536 bytes. The third case
  // is only 10,000 ms ahead, so its size alone is on trial.
  const Case cases[] = {
      {"60,000 ms ahead is accepted", 60'000, 4, std::nullopt},
      {"60,001 ms ahead is refused", 60'001, 4, "clip timestamp "},
      {"65,536 bytes are accepted", 70'000 - 60'000, 65'536, std::nullopt},
  };
  // Each case on a fresh service: no current clip in the way.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = std::make_shared<ClipboardService>(true, clock, fs);
    // accept_remote returns the refusal, if there is one: a value means the clip was turned down,
    // an empty result that it was taken.
    auto r = s->accept_remote(text(std::string(c.text_bytes, 'x'), now() + c.ts_offset));
    if (c.error_start) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->display().rfind(*c.error_start, 0), 0u) << r->display();
      EXPECT_EQ(r->display(), fmt::format("clip timestamp {} is too far in the future (receiver clock now={}, skew={}ms)",
                                          now() + c.ts_offset, now(), c.ts_offset));
    } else {
      EXPECT_FALSE(r) << r->display();
    }
  }
  auto big = svc->accept_remote(text(std::string(65'537, 'x'), now()));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->display(), "clipboard payload is 65537 bytes, over the 65536-byte limit");
  std::vector<FileMeta> many;
  // The cast wraps 256 to 0, so the last file has the same id as the first. The refusal expected
  // below is still the one about the count.
  for (int i = 0; i < 257; ++i) many.push_back(file("f" + std::to_string(i), 1, static_cast<std::uint8_t>(i)));
  auto too_many = svc->accept_remote(files(many, now()));
  ASSERT_TRUE(too_many);
  EXPECT_EQ(too_many->display(), "clipboard file clip holds 257 files, over the 256-file limit");
  // The accepted cases went to their own services; this one has seen two refusals and must have
  // applied nothing.
  EXPECT_EQ(svc->applied_clips(), 0u);
}

// Clips are ordered by time and then by origin. With equal times kB ranks above kA, so every
// device settles on the same clip whichever arrives first.
TEST_F(ClipboardServiceTest, OrderOfClipsAtTheSameTime) {
  const auto t = now();
  auto from_a = text("a", t, kA), from_b = text("b", t, kB);
  EXPECT_FALSE(svc->accept_remote(from_a));
  EXPECT_FALSE(svc->accept_remote(from_b));  // the higher origin after the lower
  auto again = svc->accept_remote(from_b);   // the same clip twice
  ASSERT_TRUE(again);
  // An equal pair is stale too, so a clip delivered twice is applied once. That is why the message
  // below shows the same time and origin on both sides.
  EXPECT_EQ(again->kind, ClipboardError::Kind::Stale);
  EXPECT_NE(again->display().find(fmt::format("clip ({}, {}) is older than the current clipboard contents ({}, {})", t,
                                              kB, t, kB)),
            std::string::npos);
  EXPECT_TRUE(svc->accept_remote(from_a));  // the lower after the higher
  EXPECT_EQ(svc->latest()->clip_id, from_b.clip_id);
  // Two of the four deliveries were accepted, and a refused clip raises no Text event.
  EXPECT_EQ(rec->of<clipboard::event::Text>().size(), 2u);
  // Disabled then enabled: nothing is current, an old clip is taken.
  svc->set_enabled(false);
  EXPECT_EQ(svc->accept_remote(text("c", t))->kind, ClipboardError::Kind::Disabled);
  svc->set_enabled(true);
  // This clip is 100,000 ms older than the one that was current before, so it passes only because
  // disabling dropped that one. The history starts afresh as well and holds this single entry.
  EXPECT_FALSE(svc->accept_remote(text("old", t - 100'000)));
  EXPECT_EQ(svc->history_json().size(), 1u);
}

// A local copy whose content came from a remote clip is an echo and must not be sent back.
// note_local_copy returns false for an echo or a repeat and true for a copy that counts as new.
TEST_F(ClipboardServiceTest, EchoWindowOfARemoteText) {
  const auto t = now();
  auto clip = text("hello", t, kB);
  ASSERT_FALSE(svc->accept_remote(clip));
  const auto d = clipboard::content_digest(clip);
  // The window is 600,000 ms and inclusive: the copy at exactly t + 600,000 is still an echo, the
  // one a millisecond later is new.
  EXPECT_FALSE(svc->note_local_copy(d, t + 600'000, kA));
  EXPECT_TRUE(svc->note_local_copy(d, t + 600'001, kA));
  // Now a repeat of the published copy.
  EXPECT_FALSE(svc->note_local_copy(d, t + 600'002, kA));
  // After disabling, a remote text is no echo any more.
  clock->advance(std::chrono::milliseconds(600'003));
  auto other = text("again", t + 600'003, kB);
  ASSERT_FALSE(svc->accept_remote(other));
  svc->set_enabled(false);
  svc->set_enabled(true);
  // Only 1 ms after the remote text, far inside the window, so a true here shows that disabling
  // forgot what had arrived.
  EXPECT_TRUE(svc->note_local_copy(clipboard::content_digest(other), t + 600'004, kA));
}

// Counts events before and after instead of expecting none, so the test doesn't depend on what
// setting up the service may have raised.
TEST_F(ClipboardServiceTest, PinAndDeleteOfAMissingKeyFailWithoutAnEvent) {
  auto before = rec->of<clipboard::event::HistoryChanged>().size();
  auto r = svc->set_pinned("nope", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no streamable clipboard clip nope");
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
  EXPECT_FALSE(svc->delete_entry("nope"));
  EXPECT_EQ(rec->of<clipboard::event::HistoryChanged>().size(), before);
}

TEST_F(ClipboardServiceTest, ExpiryAndUnreachableSource) {
  auto small = files({file("a.txt", 3, 1)}, now());
  // The added millisecond is needed: both clips have origin kA, and at an equal time the second
  // would be stale.
  auto large = files({file("big.bin", 3, 2, false)}, now() + 1);
  ASSERT_FALSE(svc->accept_remote(small));
  ASSERT_FALSE(svc->accept_remote(large));
  const auto start = now();
  // Both entries are marked as being fetched since the same moment, so the limits below count from
  // start. with_state hands back what the lambda returns; the 0 is just a filler.
  svc->with_state([&](clipboard::ClipboardState& s) {
    for (auto& [_, p] : s.pending) {
      p.fetching = true;
      p.fetch_started_ms = start;
    }
    return 0;
  });
  // A clip with all hashes known gets 30,000 ms, one with an unknown hash 1,800,000 ms.
  EXPECT_EQ(svc->read_deadline_ms(small.clip_id), 30'000);
  EXPECT_EQ(svc->read_deadline_ms(large.clip_id), 1'800'000);
  // The deadline itself is still in time; expiry begins one millisecond after it.
  svc->expire_pending(start + 30'000);
  EXPECT_TRUE(rec->of<clipboard::event::Failed>().empty());
  svc->expire_pending(start + 30'001);
  auto failed = rec->of<clipboard::event::Failed>();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].clip_id, small.clip_id);
  EXPECT_EQ(failed[0].error, "clip-timed-out");
  std::uint8_t buf[4];
  // The reason for the failure is kept after the clip is gone, so a late reader is told why
  // instead of waiting.
  auto read = svc->streams().read_at(*fs, small.clip_id, "a.txt", 0, buf);
  EXPECT_EQ(read.error().message(), "clipboard clip is gone: clip-timed-out");
  // Now the large clip runs out as well. The total of 2 also shows that the small one isn't
  // reported a second time.
  svc->expire_pending(start + 1'800'001);
  EXPECT_EQ(rec->of<clipboard::event::Failed>().size(), 2u);
  // Not fetching: an unreachable source counts nothing.
  svc->source_unreachable(small.clip_id, now());
  EXPECT_EQ(rec->of<clipboard::event::Failed>().size(), 2u);
  svc->with_state([&](clipboard::ClipboardState& s) { return s.pending[small.clip_id].fetching = true; });
  svc->source_unreachable(small.clip_id, now());
  EXPECT_EQ(rec->of<clipboard::event::Failed>().back().error, "clip-source-unreachable");
  EXPECT_EQ(svc->with_state([&](clipboard::ClipboardState& s) { return s.pending[small.clip_id].failures; }), 1u);
}

// Two caps are at work: idle entries are held to 8, while entries being fetched may raise the
// table to 16. A new clip is accepted even at a cap, and the table makes room for it.
TEST_F(ClipboardServiceTest, PendingTableCaps) {
  std::vector<std::string> ids;
  for (int i = 0; i < 9; ++i) {
    // Rising times keep each clip newer than the last, otherwise all but the first would be
    // refused as stale.
    auto c = files({file("f", 1, static_cast<std::uint8_t>(i))}, now() + i);
    ids.push_back(c.clip_id);
    ASSERT_FALSE(svc->accept_remote(c));
  }
  auto pending = svc->pending_ids();
  EXPECT_EQ(pending.size(), 8u);
  // Nine idle clips leave eight, and the one dropped is the oldest.
  EXPECT_EQ(std::count(pending.begin(), pending.end(), ids[0]), 0);
  // Busy entries stay until the seventeenth.
  const auto started = now();
  svc->with_state([&](clipboard::ClipboardState& s) {
    for (auto& [_, p] : s.pending) {
      p.fetching = true;
      p.fetch_started_ms = started;
    }
    return 0;
  });
  for (int i = 9; i < 17; ++i) {
    auto c = files({file("f", 1, static_cast<std::uint8_t>(i))}, now() + i);
    ASSERT_FALSE(svc->accept_remote(c));
    // Each newcomer is marked busy before the next arrives. Left idle, it would be open to removal
    // under the cap of eight, and the table would not fill up to sixteen.
    svc->with_state([&](clipboard::ClipboardState& s) {
      s.pending[c.clip_id].fetch_started_ms = started;
      return s.pending[c.clip_id].fetching = true;
    });
  }
  EXPECT_EQ(svc->pending_ids().size(), 16u);
  // The seventeenth clip is taken without a refusal, yet the size stays at 16, so even a busy
  // table gives up an entry.
  ASSERT_FALSE(svc->accept_remote(files({file("f", 1, 99)}, now() + 20)));
  EXPECT_EQ(svc->pending_ids().size(), 16u);
}

TEST_F(ClipboardServiceTest, ReadWhileArrivingThenFilesReady) {
  auto clip = files({file("a.txt", 6, 1), file("b.txt", 2, 2)}, now());
  ASSERT_FALSE(svc->accept_remote(clip));
  const auto id_a = encoding::to_hex((*clip.files)[0].file_id);
  // The second argument is only a fallback name: the id belongs to a known clip, so the path ends
  // in that file's own name.
  auto path = svc->staged_path(id_a, "x");
  ASSERT_TRUE(path);
  EXPECT_EQ(path->filename(), "a.txt");
  struct stat st {};
  ASSERT_EQ(::stat(path->parent_path().c_str(), &st), 0);
  // The clip's directory is open to its owner only. The mask removes the file type bits that
  // st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::ofstream(*path) << "abc";
  std::uint8_t buf[16]{};
  std::size_t got = 0;
  // The read may begin before or after the progress report. In the first case it waits and is
  // woken, in the second it finds the bytes at once, and both must give 3.
  std::thread reader([&] {
    auto r = svc->streams().read_at(*fs, clip.clip_id, "a.txt", 0, buf);
    // 99 marks a failed read; it can't be mistaken for a count, as the buffer holds 16 bytes.
    got = r ? *r : 99;
  });
  svc->sink_progress(id_a, *path, 3);
  reader.join();
  EXPECT_EQ(got, 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), "abc");
  // At the end of the file a read returns 0 at once.
  EXPECT_EQ(*svc->streams().read_at(*fs, clip.clip_id, "a.txt", 6, buf), 0u);
  // Opening the stream truncates the file, so the whole content is written again, not just the
  // missing half.
  std::ofstream(*path) << "abcdef";
  svc->sink_complete(id_a, *path);
  // One of two files is complete, and a clip is announced only when all its files are in.
  EXPECT_TRUE(rec->of<clipboard::event::FilesReady>().empty());
  stage((*clip.files)[1], "xy");
  auto ready = rec->of<clipboard::event::FilesReady>();
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].paths.size(), 2u);
  // A plain ofstream asks for wider permissions, subject to the umask, so the 0600 is the
  // service's doing by the time the clip is announced.
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A staged clip is an echo when copied here again; not once a file of it
  // was edited in place.
  std::vector<std::int64_t> times;
  for (const auto& p : ready[0].paths) times.push_back(clipboard::copied::modified_ns(p));
  // The ids 9 and 8 differ from the clip's 1 and 2, so the match doesn't rest on ids. The
  // modification times take part in it: a change of one nanosecond below is enough to make the
  // copy new.
  EXPECT_FALSE(svc->note_local_files({file("a.txt", 6, 9), file("b.txt", 2, 8)}, times, now(), kB));
  times[0] += 1;
  EXPECT_TRUE(svc->note_local_files({file("a.txt", 6, 9), file("b.txt", 2, 8)}, times, now(), kB));
}

// The receiver writes a partial file, then moves it to its staged name and
// only then reports the completion: a read in between finds neither.
TEST_F(ClipboardServiceTest, AReadThroughTheMoveOfAFinishedFileWaitsForItsCompletion) {
  auto clip = files({file("a.txt", 6, 1)}, now());
  ASSERT_FALSE(svc->accept_remote(clip));
  const auto id = encoding::to_hex((*clip.files)[0].file_id);
  auto staged = svc->staged_path(id, "x");
  ASSERT_TRUE(staged);
  const auto partial = dir / "a.txt.part";
  std::ofstream(partial) << "abcdef";
  // The service now knows the partial path as the place of the bytes, and the rename makes that
  // path stale before any completion is reported.
  svc->sink_progress(id, partial, 6);
  std::filesystem::rename(partial, *staged);
  std::uint8_t buf[16]{};
  Result<std::size_t> got = std::size_t{0};
  std::thread reader([&] { got = svc->streams().read_at(*fs, clip.clip_id, "a.txt", 2, buf); });
  // The completion must come after the reader is blocked; reported earlier, the read would simply
  // find the finished file and the gap would go untested.
  wait_for_readers(1);
  svc->sink_complete(id, *staged);
  reader.join();
  ASSERT_TRUE(got) << got.error().display();
  // Reading from offset 2 of 6 bytes gives the remaining 4.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *got), "cdef");
}

TEST_F(ClipboardServiceTest, ReadDeadlinesOnTheClock) {
  // A clip whose hashes are known waits 30 s; one with a hash not known yet
  // waits 1,800 s for a file's first byte.
  auto known_clip = files({file("k.bin", 4, 1)}, now());
  auto unknown_clip = files({file("u.bin", 4, 2, false)}, now() + 1);
  ASSERT_FALSE(svc->accept_remote(known_clip));
  ASSERT_FALSE(svc->accept_remote(unknown_clip));
  Result<std::size_t> known = 0, unknown = 0;
  std::thread a([&] {
    std::uint8_t b[4];
    known = svc->streams().read_at(*fs, known_clip.clip_id, "k.bin", 0, b);
  });
  std::thread b([&] {
    std::uint8_t b2[4];
    unknown = svc->streams().read_at(*fs, unknown_clip.clip_id, "u.bin", 0, b2);
  });
  // Both reads must have begun before the clock moves, so that the time advanced counts against
  // their deadlines.
  wait_for_readers(2);
  clock->advance(std::chrono::milliseconds(30'001));
  // Moving a manual clock wakes nobody; wake() makes the waiting readers look at the time again.
  svc->streams().wake();
  a.join();
  EXPECT_EQ(known.error().message(), "clipboard clip stalled: no bytes arrived in time");
  // The second reader was woken too, found time left and went back to waiting. Once it is counted
  // again the clock moves on, to 30,001 + 1,770,000 = 1,800,001 ms in total, just past its limit.
  wait_for_readers(1);
  clock->advance(std::chrono::milliseconds(1'770'000));
  svc->streams().wake();
  b.join();
  EXPECT_EQ(unknown.error().message(), "clipboard clip stalled: no bytes arrived in time");
}

TEST_F(ClipboardServiceTest, DisablingWakesAWaitingReader) {
  auto clip = files({file("a.txt", 4, 1)}, now());
  ASSERT_FALSE(svc->accept_remote(clip));
  Result<std::size_t> r = 0;
  std::thread reader([&] {
    std::uint8_t buf[4];
    r = svc->streams().read_at(*fs, clip.clip_id, "a.txt", 0, buf);
  });
  wait_for_readers(1);
  // There is no wake() here: disabling has to wake the reader by itself, or the join below would
  // hang.
  svc->set_enabled(false);
  reader.join();
  EXPECT_EQ(r.error().message(), "clipboard clip is gone: clipboard-disabled");
  EXPECT_EQ(svc->history_json().size(), 0u);
}

TEST_F(ClipboardServiceTest, AFailedFileFailsTheClip) {
  auto clip = files({file("a.txt", 4, 1)}, now());
  ASSERT_FALSE(svc->accept_remote(clip));
  const auto id = encoding::to_hex((*clip.files)[0].file_id);
  // Asking for the path creates the clip's directory, without which the check that it is gone
  // afterwards would prove nothing.
  auto path = svc->staged_path(id, "x");
  ASSERT_TRUE(path);
  // sink_complete takes either a path, meaning success, or a string, meaning the reason for
  // failure. The explicit std::string picks the second, since a bare literal could also become a
  // path.
  svc->sink_complete(id, std::string("hash-mismatch"));
  EXPECT_EQ(rec->of<clipboard::event::Failed>().back().error, "hash-mismatch");
  EXPECT_FALSE(std::filesystem::exists(path->parent_path()));
  EXPECT_TRUE(svc->pending_ids().empty());
}

TEST_F(ClipboardServiceTest, ACopiedFolderStagesUnderItsRelativePathsAndRefusesLinks) {
  auto clip = files({file("a.txt", 1, 1), file("b.txt", 1, 2)}, now(),
                    std::vector<std::string>{"top/a.txt", "top/sub/b.txt"});
  ASSERT_FALSE(svc->accept_remote(clip));
  auto a = stage((*clip.files)[0], "1");
  EXPECT_EQ(a, *clipboard::staging::clip_dir(*fs, clip.clip_id) / "top" / "a.txt");
  // A link planted where a directory goes is not followed: the file stages flat.
  const auto clip_dir = *clipboard::staging::clip_dir(*fs, clip.clip_id);
  // No path was requested for b.txt yet, so "sub" doesn't exist and the link can take its place.
  // Its target is a real directory, so following it would put the file outside the clip's
  // directory.
  std::filesystem::create_directory_symlink(dir.path(), clip_dir / "top" / "sub");
  auto b = svc->staged_path(encoding::to_hex((*clip.files)[1].file_id), "x");
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, clip_dir / "b.txt");
  std::ofstream(*b) << "2";
  svc->sink_complete(encoding::to_hex((*clip.files)[1].file_id), *b);
  auto ready = rec->of<clipboard::event::FilesReady>();
  ASSERT_EQ(ready.size(), 1u);
  // For a folder copy the event names the top folder and not the files inside it, so a paste
  // recreates the folder.
  EXPECT_EQ(ready[0].paths[0], clip_dir / "top");
}

TEST_F(ClipboardServiceTest, AFilesClipStagedAfterANewerTextStaysOffTheClipboard) {
  auto clip = files({file("a.txt", 1, 1)}, now());
  ASSERT_FALSE(svc->accept_remote(clip));
  clock->advance(std::chrono::milliseconds(10));
  // The text copied after it arrives before its files are in.
  ASSERT_FALSE(svc->accept_remote(text("newer", now())));
  // Completes the clip when the newer text is already current. Announcing it now would replace the
  // text the user copied last.
  stage((*clip.files)[0], "1");
  EXPECT_TRUE(rec->of<clipboard::event::FilesReady>().empty());
  // Its files stay staged: a fetch of it finds them.
  EXPECT_EQ(svc->held_clip_ids(), std::vector<std::string>{clip.clip_id});
  EXPECT_TRUE(std::filesystem::exists(*clipboard::staging::clip_dir(*fs, clip.clip_id) / "a.txt"));
}

TEST(ClipStagingTest, SafeRelativePaths) {
  std::string deep;
  // Gives 33 parts, that is 32 folders and a file name, which is the deepest path accepted; one
  // more "/p" is refused.
  for (int i = 0; i < 33; ++i) deep += (i ? "/p" : "p");
  // The length limit is 512 bytes. The case with a zero byte passes its length explicitly, because
  // a plain literal would end at "a" and be accepted.
  const std::pair<std::string, bool> cases[] = {
      {"a/b.txt", true},      {"b.txt", true},          {"", false},        {"a\\b", false},
      {"a/../b", false},      {"./a", false},           {"/a", false},      {"a/", false},
      {"a//b", false},        {deep, true},             {deep + "/p", false}, {std::string(512, 'x'), true},
      {std::string(513, 'x'), false}, {std::string("a\0b", 3), false},
  };
  for (const auto& [path, ok] : cases) EXPECT_EQ(clipboard::staging::safe_rel_path(path).has_value(), ok) << path;
  // The value returned is the folder part, without the file name.
  EXPECT_EQ(*clipboard::staging::safe_rel_path("x/y/z.txt"), "x/y");
}

TEST(ClipStagingTest, FlatNamesNumberClashes) {
  auto f = [](std::string name, std::uint8_t id) {
    FileMeta m;
    m.file_name = std::move(name);
    m.file_id[0] = id;
    return m;
  };
  // A repeated name gets a number before its extension. The leading dot of ".profile" doesn't
  // begin an extension, so there the number goes at the end. "x/y" isn't usable as a single name
  // and is replaced by the file's id in hex.
  auto names = clipboard::staging::flat_names({f("a.txt", 1), f("a.txt", 2), f("a.txt", 3), f(".profile", 4),
                                               f(".profile", 5), f("x/y", 6)},
                                              std::nullopt);
  EXPECT_EQ(names[0], "a.txt");
  EXPECT_EQ(names[1], "a (2).txt");
  EXPECT_EQ(names[2], "a (3).txt");
  EXPECT_EQ(names[4], ".profile (2)");
  EXPECT_EQ(names[5], encoding::to_hex(f("", 6).file_id));
}

TEST_F(ClipboardServiceTest, StagingCleanUps) {
  const auto root = clipboard::staging::root(*fs);
  auto make = [&](std::string name, std::int64_t age_ms) {
    std::filesystem::create_directories(root / name);
    std::ofstream(root / name / "f") << "x";
    const auto t = std::filesystem::file_time_type::clock::now() - std::chrono::milliseconds(age_ms);
    std::filesystem::last_write_time(root / name / "f", t);
    // The directory's time is set last, because creating the file inside it updates that time.
    std::filesystem::last_write_time(root / name, t);
  };
  make(std::string(32, '1'), 14 * 60'000);
  make(std::string(32, '2'), 16 * 60'000);
  make(std::string(32, '3'), 16 * 60'000);
  const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch()).count();
  // The age limit lies between 14 and 16 minutes, so '1' is young enough to stay. '2' goes, while
  // '3', just as old, stays because it is on the list of clips to keep.
  clipboard::staging::gc_stale(*fs, wall, {std::string(32, '3')});
  EXPECT_TRUE(std::filesystem::exists(root / std::string(32, '1')));
  EXPECT_FALSE(std::filesystem::exists(root / std::string(32, '2')));
  EXPECT_TRUE(std::filesystem::exists(root / std::string(32, '3')));
  make(std::string(32, '4'), 25 * 3'600'000);
  // sweep is more patient than gc_stale: the 16-minute directory remains and only the one aged 25
  // hours is counted as removed.
  EXPECT_EQ(*clipboard::staging::sweep(*fs, wall), 1u);
  // What matters here is the list: '3' is removed because it is no longer named, and '1' stays
  // because it is.
  clipboard::staging::gc_unlisted(*fs, {std::string(32, '1')});
  EXPECT_FALSE(std::filesystem::exists(root / std::string(32, '3')));
  EXPECT_TRUE(std::filesystem::exists(root / std::string(32, '1')));
}

}  // namespace
}  // namespace pn

/*
 * Exercises small helpers for send sessions, clipboard history and manifests, STUN address choice,
 * synced groups, transfer history and a bounded storage walk. The helpers take their surroundings
 * as arguments: the current time, a random source, a lister, or a callback that decodes or
 * describes an item. The tests pass fixed times, counting fakes and tables in those places, which
 * makes window edges, early stops and budgets exact.
 */
#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <set>
#include <thread>

#include "domain/routines/clipboard_routines.hpp"
#include "domain/routines/send_session_state.hpp"
#include "domain/routines/small_routines.hpp"
#include "support/temp_dir.hpp"

namespace pn {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

// Fills each buffer with the number of the call, so the first id is all 1 and the second all 2.
// Ids from separate calls therefore differ, and calls tells how many were drawn.
struct CountingRandom final : crypto::RandomSource {
  int calls = 0;
  std::expected<void, std::string> fill(std::span<std::uint8_t> out) override {
    ++calls;
    for (auto& b : out) b = static_cast<std::uint8_t>(calls);
    return {};
  }
};

TEST(SendSessionEntry, StateTextsAndTheBusyForm) {
  const std::pair<SendSessionState, const char*> texts[] = {
      {SendSessionState::Pending, "Pending"},   {SendSessionState::Active, "Active"},
      {SendSessionState::Paused, "Paused { by: LocalUser }"}, {SendSessionState::Resuming, "Resuming"},
      {SendSessionState::Completed, "Completed"}, {SendSessionState::Failed, "Failed"},
      {SendSessionState::Cancelled, "Cancelled"}, {SendSessionState::PinFailed, "PinFailed"},
  };
  for (const auto& [s, t] : texts) EXPECT_EQ(send_session_state_text(s), t);

  struct Session {
    SendSessionState state = SendSessionState::Paused;
    std::string path = "lan-direct 192.0.2.7";
  };
  Mutex<Session> session("send session lock");
  auto describe = [](const Session& s) { return std::pair{s.state, s.path}; };
  // The id is cut to its first eight characters; an id shorter than that, like abc below, is used
  // whole.
  EXPECT_EQ(send_session_entry("0123456789abcdef", session, describe),
            "01234567:Paused { by: LocalUser }:lan-direct 192.0.2.7");
  // Held elsewhere: the entry does not wait.
  auto held = session.lock();
  std::string busy;
  // This thread holds the lock, so another one asks for the entry. join comes back because the
  // entry reports busy at once; if it waited for the lock, the test would hang here.
  std::thread([&] { busy = send_session_entry("0123456789abcdef", session, describe); }).join();
  EXPECT_EQ(busy, "01234567:busy");
  EXPECT_EQ(busy_send_session_entry("abc"), "abc:busy");
}

TEST(ClipboardRoutines, ServeHistoryWindows) {
  const std::int64_t now = 1'000'000'000;
  // An entry exactly as old as the window is dropped: an age of 10,000 ms goes and 9,999 stays.
  // The entry aged 20,000 stands behind a newer one, so pruning can't stop at the first entry it
  // keeps. A time in the future is kept.
  std::deque<std::int64_t> short_list = {now - 10'000, now - 9'999, now, now - 20'000, now + 5};
  // The long window works the same way with a limit of 1,800,000 ms.
  std::deque<std::int64_t> long_list = {now - 1'800'000, now - 1'799'999, now - 10'000};
  clipboard::prune_serve_history(short_list, long_list, now, [](std::int64_t t) { return t; });
  EXPECT_EQ(short_list, (std::deque<std::int64_t>{now - 9'999, now, now + 5}));
  EXPECT_EQ(long_list, (std::deque<std::int64_t>{now - 1'799'999, now - 10'000}));
}

TEST(ClipboardRoutines, KnownClipIds) {
  const std::map<std::string, int> items = {{"item-1", 0}};
  // The remaining 14 bytes are zero, which gives the 32-digit text in hex. A pending id is
  // compared in its lower-case hex form, so the upper-case spelling is not known.
  const Id16 pending[] = {{0xAB, 0xCD}};
  const std::string hex = "abcd0000000000000000000000000000";
  EXPECT_TRUE(clipboard::knows_clip_id(items, pending, "item-1"));
  EXPECT_TRUE(clipboard::knows_clip_id(items, pending, hex));
  EXPECT_FALSE(clipboard::knows_clip_id(items, pending, "ABCD0000000000000000000000000000"));
  EXPECT_FALSE(clipboard::knows_clip_id(items, {}, hex));
}

TEST(ClipboardRoutines, ManifestsStopAtTheFirstBadFile) {
  test::TempDir dir;
  put(dir / "a.txt", "aaaa");
  put(dir / "empty", "");
  put(dir / "c.txt", "cc");
  CountingRandom random;
  const fs::path ok[] = {dir / "a.txt", dir / "c.txt"};
  auto entries = clipboard::manifest_entries(ok, random);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ(entries->at(0).name, "a.txt");
  EXPECT_EQ(entries->at(0).size, 4u);
  EXPECT_EQ(entries->at(1).block_size, 4'194'304u);
  // Relies on one random draw per file.
  EXPECT_NE(entries->at(0).id, entries->at(1).id);

  const fs::path second_empty[] = {dir / "a.txt", dir / "empty"};
  auto bad = clipboard::manifest_entries(second_empty, random);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "invalid argument: empty file");
  // The root path has no last component to use as a name, so it is refused.
  const fs::path nameless[] = {"/"};
  EXPECT_EQ(clipboard::manifest_entries(nameless, random).error().message(), "path has no file name");

  CountingRandom counted;
  const fs::path three[] = {dir / "a.txt", dir / "missing", dir / "c.txt"};
  auto hashed = clipboard::hashed_manifest(three, counted);
  ASSERT_FALSE(hashed);
  EXPECT_EQ(hashed.error().kind(), ErrorKind::Io);
  // The one draw belongs to a.txt; the missing file failed before an id was drawn for it.
  EXPECT_EQ(counted.calls, 1);  // the third file was never described
  auto good = clipboard::hashed_manifest(ok, counted);
  ASSERT_TRUE(good);
  EXPECT_EQ(good->at(1).file_name, "c.txt");
  EXPECT_EQ(good->at(1).block_size, 4'194'304u);
}

TEST(ClipboardRoutines, BackfillRearm) {
  Mutex<std::map<std::string, std::string>> backfill("clip backfill lock");
  // The guard returned by lock is a temporary that dies at the end of the statement, so the mutex
  // is free again for the next call.
  backfill.lock()->emplace("peer-a", "clip-1");
  backfill.lock()->emplace("peer-b", "clip-2");
  clipboard::rearm_backfill(backfill, "peer-c");
  EXPECT_EQ(backfill.lock()->size(), 2u);
  // Rearming erases the peer's entry and leaves the others; for peer-c, which has none, nothing
  // changed.
  clipboard::rearm_backfill(backfill, "peer-a");
  EXPECT_EQ(*backfill.lock(), (std::map<std::string, std::string>{{"peer-b", "clip-2"}}));
}

TEST(SmallRoutines, FirstStunAddress) {
  using V = std::vector<std::string>;
  // The match is on the prefix with its colon, so stun alone is passed over while a bare stun: is
  // taken. The first match in list order wins, and upper case does not match.
  EXPECT_EQ(first_stun_address(V{"turn:t.example:3478", "stun", "stun:", "stun:s.example"}), "stun:");
  EXPECT_EQ(first_stun_address(V{"STUN:x", "stun:a", "stun:b"}), "stun:a");
  EXPECT_FALSE(first_stun_address(V{"turn:x", "stun"}));
  EXPECT_FALSE(first_stun_address(V{}));
}

TEST(SmallRoutines, SyncedGroupsNotHeld) {
  struct Group {
    std::string id;
    bool removed = false;
  };
  std::map<std::string, VersionedField> synced;
  auto field = [](nlohmann::ordered_json v) { return VersionedField{std::move(v), 1, 1, "w"}; };
  // Only keys that start with group. count, and the decoder gets the rest of the key as the id. Of
  // the eight entries a and b remain: gone is removed, bad does not decode, held is already local,
  // and groupx, contact.z and zzz lack the prefix. b is inserted first, yet the result follows key
  // order.
  synced["group.b"] = field({{"removed", false}});
  synced["group.a"] = field({{"removed", false}});
  synced["group.gone"] = field({{"removed", true}});
  synced["group.bad"] = field("not an object");
  synced["group.held"] = field({{"removed", false}});
  synced["groupx"] = field({{"removed", false}});
  synced["contact.z"] = field({{"removed", false}});
  synced["zzz"] = field({{"removed", false}});
  const std::set<std::string> local = {"held"};
  auto decode = [](std::string_view id, const VersionedField& f) -> std::optional<Group> {
    if (!f.value.is_object()) return std::nullopt;
    return Group{std::string(id), f.value.value("removed", false)};
  };
  const auto out = synced_groups_not_held<Group>(synced, local, decode);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].id, "a");
  EXPECT_EQ(out[1].id, "b");
}

TEST(SmallRoutines, TransferHistoryOfOnePeer) {
  struct Row {
    std::string id;
    std::string peer_device_id;
  };
  const std::vector<Row> rows = {{"1", "abc"}, {"2", "ABC"}, {"3", ""}, {"4", "abc"}};
  auto ids = [](const std::vector<Row>& r) {
    std::string s;
    for (const auto& x : r) s += x.id;
    return s;
  };
  // Peer ids are compared with case. An empty string is a real filter that finds rows with an
  // empty peer, while nullopt means no filter at all.
  EXPECT_EQ(ids(transfer_history_of_peer(rows, std::string_view("abc"))), "14");
  EXPECT_EQ(ids(transfer_history_of_peer(rows, std::string_view(""))), "3");
  EXPECT_EQ(ids(transfer_history_of_peer(rows, std::nullopt)), "1234");
}

// A listing served from a table, to set times and failures exactly.
class TableLister final : public StorageLister {
 public:
  std::map<fs::path, std::vector<StorageEntry>> dirs;
  std::vector<fs::path> listed;
  Result<std::vector<StorageEntry>> list(const fs::path& dir) override {
    listed.push_back(dir);
    // A path without a row fails like an unreadable directory.
    auto it = dirs.find(dir);
    if (it == dirs.end()) return fail(ErrorKind::Io, "no such directory");
    return it->second;
  }
};

TEST(SmallRoutines, NewestChangeWalksWithinTheBudget) {
  TableLister t;
  // /r/broken is marked as a directory but has no row, so listing it fails. The walk must carry on
  // with the results it has.
  t.dirs["/r"] = {{"/r/f", 1, 50, false}, {"/r/d", 0, 10, true}, {"/r/broken", 0, 20, true}};
  t.dirs["/r/d"] = {{"/r/d/g", 1, 70, false}, {"/r/d/e", 0, 5, true}};
  t.dirs["/r/d/e"] = {{"/r/d/e/h", 1, 90, false}};
  const StorageEntry root{"/r", 0, 30, true};
  // The budget is the number of directories that may be listed. With 0 only the root's own time,
  // 30, counts; 1 lists /r and finds 50; 2 reaches /r/d with 70; 3 reaches /r/d/e with 90.
  EXPECT_EQ(newest_change(t, root, 0), 30);
  EXPECT_EQ(newest_change(t, root, 1), 50);
  EXPECT_EQ(newest_change(t, root, 2), 70);
  EXPECT_EQ(newest_change(t, root, 3), 90);
  // A plain file answers with its own time, and so does a directory whose listing fails, as in the
  // next check.
  EXPECT_EQ(newest_change(t, StorageEntry{"/r/f", 1, 50, false}, 5), 50);
  EXPECT_EQ(newest_change(t, StorageEntry{"/nowhere", 0, 3, true}, 5), 3);
}

}  // namespace
}  // namespace pn

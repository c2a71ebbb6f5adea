/*
 * Covers the path from an announced file list to placeholders in a sync folder, and the reading
 * and clean-up that follow. paste_mount asks a ClipSource for the list, drops or renames entries,
 * and hands the rest to a PlaceholderRoot; both are small fakes here. The current mount is kept in
 * paste_mount_slot(), outside the fixture, and find_clip_item looks items up in it by identity.
 * The plain tests check name rules, identities, chunk planning and the sweep of old folders with
 * tables of cases.
 */
#include "shell/clipboard/clip_items.hpp"

#include <gtest/gtest.h>

#include <map>

#include "shell/clipboard/chunk_plan.hpp"
#include "support/log_capture.hpp"

namespace pn::desktop::clipboard {
namespace {

using promise_plan::AnnouncedFile;

// Only the file list matters for mounting; fetching and reading do nothing. A clip id that is not
// in the map gives an error, as for a clip that has gone.
class ListSource final : public ClipSource {
 public:
  std::map<std::string, std::vector<AnnouncedFile>> clips;
  pn::Result<std::vector<AnnouncedFile>> file_list(std::string_view clip_id) override {
    const auto it = clips.find(std::string(clip_id));
    if (it == clips.end()) return std::unexpected(PnError::invalid_argument("no streamable clipboard clip"));
    return it->second;
  }
  pn::Status clipboard_fetch(std::string_view) override { return {}; }
  pn::Result<std::size_t> read_at(std::string_view, std::string_view, std::uint64_t, std::span<std::uint8_t>) override {
    return 0;
  }
};

// Stands in for the sync folder and records what it is given. Resetting `root` imitates a system
// without a sync root, and fail_create makes the placeholders fail after the folder itself could
// be created.
class RecordingRoot final : public PlaceholderRoot {
 public:
  std::optional<std::string> root = "/run/test/Clipboard";
  bool fail_create = false;
  std::map<std::string, std::vector<ClipItem>> folders;
  std::optional<std::string> sync_root_path() override { return root; }
  bool create_mount_folder(std::string_view mount_id) override {
    // An existing folder keeps its items, so mounting the same id again is no error;
    // create_placeholders then replaces the list.
    folders.try_emplace(std::string(mount_id));
    return true;
  }
  bool create_placeholders(std::string_view mount_id, std::span<const ClipItem> items) override {
    if (fail_create) return false;
    folders[std::string(mount_id)].assign(items.begin(), items.end());
    return true;
  }
};

struct Mounting : ::testing::Test {
  // Shared ownership is needed because paste_mount takes a weak pointer and must find the source
  // still alive.
  std::shared_ptr<ListSource> source = std::make_shared<ListSource>();
  RecordingRoot root;
  std::optional<MountedClip> mount(const std::string& clip, std::vector<AnnouncedFile> files) {
    source->clips[clip] = std::move(files);
    return paste_mount(root, source, clip);
  }
  std::vector<std::string> names(const MountedClip& m) {
    std::vector<std::string> out;
    // at() throws if the mount's folder was never created, so that mistake cannot pass as an empty
    // list.
    for (const auto& item : root.folders.at(m.mount_id)) out.push_back(item.name);
    return out;
  }
};

TEST(ClipItems, NamesThatCannotBeCreatedAreRefused) {
  // The limit of 200 counts UTF-16 units, not bytes: the emoji takes four bytes but two units, so
  // this name has 202 bytes and is still accepted.
  const std::string units200 = std::string(196, 'a') + "\xF0\x9F\x98\x80" + "bb";  // 196 + 2 + 2
  const std::string units201 = units200 + "c";
  struct Case {
    std::string name;
    bool ok;
  };
  // Device names are refused in any case and with anything after the first dot, so "LPT3.tar.gz"
  // falls while "COM0" and "CONSOLE" pass. Control characters up to 0x1f are refused but 0x7f is
  // not. The case with a NUL gives its length, since the text would otherwise end at the NUL.
  const Case cases[] = {
      {"a.txt", true},         {"CONSOLE", true},  {"COM0", true},         {"xCON", true},
      {"a\x7f", true},         {".bashrc", true},  {units200, true},       {"con", false},
      {"Con.txt", false},      {"LPT3.tar.gz", false}, {"nul", false},     {"COM9.x", false},
      {"", false},             {".", false},       {"..", false},          {"a ", false},
      {"a.", false},           {"a/b", false},     {"a\\b", false},        {std::string("a\0b", 3), false},
      {"a:b", false},          {"q?", false},      {"<x>", false},         {"p|", false},
      {"s*", false},           {"d\"q", false},    {"t\x1f", false},       {units201, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_creatable_name(c.name), c.ok) << c.name;
}

TEST(ClipItems, MountIdsAreTheDigitsBeforeTheLastDash) {
  EXPECT_EQ(parse_mount_id("17-0"), "17");
  EXPECT_EQ(parse_mount_id("1735480000000-12"), "1735480000000");
  // Both sides of the last dash have to be digits. For "1-2-3" the part before it is "1-2", which
  // is not a number, so the identity is refused rather than read as mount 1.
  for (const char* bad : {"-5", "12-", "1a-2", "12", "", "1-2-3", "-", "1 -2"}) EXPECT_FALSE(parse_mount_id(bad)) << bad;
}

TEST_F(Mounting, NamesAreMadeUniqueWithoutRegardToCase) {
  pn::test::LogCapture log;
  // The pairs are name and size. The two names with C3 89 and C3 A9 are a capital and a small e
  // with acute, so letters past ASCII are compared without case too.
  const auto m = mount("c1", {{"a.txt", 1}, {"A.TXT", 2}, {"con.txt", 3}, {"ok.txt", 4}, {"\xC3\x89.md", 5},
                              {"\xC3\xA9.md", 6}, {"a.tar.gz", 7}, {"a.tar.gz", 8}, {".rc", 9}, {".rc", 10}});
  ASSERT_TRUE(m);
  // The number goes before the last dot, giving "a.tar (2).gz", but a leading dot does not start
  // an extension, so ".rc" becomes ".rc (2)".
  EXPECT_EQ(names(*m), (std::vector<std::string>{"a.txt", "A (2).TXT", "ok.txt", "\xC3\x89.md", "\xC3\xA9 (2).md",
                                                 "a.tar.gz", "a.tar (2).gz", ".rc", ".rc (2)"}));
  const auto& items = root.folders.at(m->mount_id);
  // Identities count the accepted items only: con.txt is refused, so ok.txt, announced fourth, has
  // index 2.
  for (std::size_t i = 0; i < items.size(); ++i) EXPECT_EQ(items[i].identity, m->mount_id + "-" + std::to_string(i));
  EXPECT_EQ(items[2].announced_path, "ok.txt");
  EXPECT_EQ(items[2].size, 4u);
  EXPECT_EQ(log.with_message("paste mount: refusing announced name \"con.txt\"").size(), 1u);
  EXPECT_EQ(log.with_message("paste mount: refusing announced path \"con.txt\"").size(), 1u);
  EXPECT_EQ(m->paths.front(), "/run/test/Clipboard/" + m->mount_id + "/a.txt");
  EXPECT_EQ(m->paths.size(), items.size());

  const auto found = find_clip_item(m->mount_id + "-1");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->clip_id, "c1");
  EXPECT_EQ(found->item.name, "A (2).TXT");
  // Nine items were accepted, with indexes 0 to 8, so 9 is just past the end. The id "1-0" below
  // is well formed but names another mount.
  EXPECT_FALSE(find_clip_item(m->mount_id + "-9"));
  EXPECT_FALSE(find_clip_item("1-0"));
}

TEST_F(Mounting, TheHundredthEqualNameHasNoFreeName) {
  pn::test::LogCapture log;
  const auto m = mount("c100", std::vector<AnnouncedFile>(100, AnnouncedFile{"x", 1}));
  ASSERT_TRUE(m);
  const auto got = names(*m);
  // The first keeps the plain name and the others get 2 to 99, which makes 99 names. The hundredth
  // entry is left out with one log line, and the mount still succeeds.
  ASSERT_EQ(got.size(), 99u);
  EXPECT_EQ(got[1], "x (2)");
  EXPECT_EQ(got.back(), "x (99)");
  EXPECT_EQ(log.with_message("paste mount: \"x\" has no free name").size(), 1u);
}

TEST_F(Mounting, AnUnchangedListKeepsItsMountAndAChangedOneGetsANewOne) {
  const auto first = mount("c1", {{"a", 1}, {"b", 2}});
  const auto again = mount("c2", {{"a", 1}, {"b", 2}});
  ASSERT_TRUE(first && again);
  EXPECT_EQ(first->mount_id, again->mount_id);
  EXPECT_EQ(first->paths, again->paths);
  // The folder is reused, but the record now points to the newer clip.
  EXPECT_EQ(paste_mount_slot().lock()->value().clip_id, "c2");
  const auto reordered = mount("c3", {{"b", 2}, {"a", 1}});
  ASSERT_TRUE(reordered);
  EXPECT_NE(reordered->mount_id, first->mount_id);
  // A new id has to be larger than the last, because the sweep takes larger numbers for newer
  // mounts.
  EXPECT_GT(std::stoull(reordered->mount_id), std::stoull(first->mount_id));
  // Same names and order as before; only the size of "a" differs, and that alone makes it another
  // list.
  const auto resized = mount("c4", {{"b", 2}, {"a", 3}});
  ASSERT_TRUE(resized);
  EXPECT_NE(resized->mount_id, reordered->mount_id);
}

TEST_F(Mounting, WhatCannotBeMountedGivesNothing) {
  pn::test::LogCapture log;
  // One path with a folder refuses the whole clip, even though "ok" could have been mounted.
  EXPECT_FALSE(mount("dir", {{"ok", 1}, {"dir/file.txt", 2}}));
  EXPECT_EQ(log.with_message("clip dir contains a folder; the flat sync root cannot serve it").size(), 1u);
  EXPECT_FALSE(mount("none", {{"con", 1}, {"a/", 2}}));
  EXPECT_FALSE(paste_mount(root, source, "unknown"));
  // An empty weak pointer acts like a source that has already been destroyed.
  std::weak_ptr<ClipSource> gone;
  EXPECT_FALSE(paste_mount(root, gone, "c1"));
  root.fail_create = true;
  EXPECT_FALSE(mount("fails", {{"f", 1}}));
  // The record stays, so a retry of the same list reuses its mount id.
  const std::string kept = paste_mount_slot().lock()->value().items.front().identity;
  root.fail_create = false;
  const auto retry = mount("fails", {{"f", 1}});
  ASSERT_TRUE(retry);
  // The first item's identity is the mount id plus "-0", so equality shows that the failed
  // attempt's id was used again.
  EXPECT_EQ(retry->mount_id + "-0", kept);
  root.root.reset();
  EXPECT_FALSE(mount("noroot", {{"g", 1}}));
}

TEST(ClipItems, AReadIsCutIntoAlignedChunks) {
  struct Case {
    std::uint64_t size, offset, length;
    std::vector<Chunk> chunks;
  };
  std::vector<Chunk> ten;
  for (std::uint64_t i = 0; i < 10; ++i) ten.push_back({i * kChunkBytes, kChunkBytes});
  // Each case gives file size, offset, length and the expected chunks. A request for 5000 bytes
  // rounds up to 8192, but a file of 6000 bytes cuts that to 6000. A read that starts at the end
  // of the file, or has length 0, plans nothing.
  const Case cases[] = {
      {10 * kChunkBytes, 0, 10 * kChunkBytes, ten},
      {6000, 0, 5000, {{0, 6000}}},
      {10000, 0, 4000, {{0, 4096}}},
      {5000, 0, 5000, {{0, 5000}}},
      {5000, 5000, 10, {}},
      {5000, 0, 0, {}},
      // From 100 to the end (a saturating length): a full chunk, then the rest.
      {2 * kChunkBytes + 10, 100, UINT64_MAX, {{100, kChunkBytes}, {kChunkBytes + 100, kChunkBytes - 90}}},
      // The request's offset is kept; lengths round up to 4096 inside the file.
      {10000, 100, 4000, {{100, 4096}}},
      {3 * kChunkBytes, 0, 5000, {{0, 8192}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(plan_chunks(c.size, c.offset, c.length), c.chunks) << c.size << " " << c.offset << " " << c.length;
}

TEST(ClipItems, ASweepKeepsTheCurrentAndNewerMounts) {
  const std::string k = "1735480000005";
  struct Case {
    std::string name;
    std::optional<std::string> keep;
    bool removed;
  };
  // Names are compared as numbers, not as text: "99" is older than the kept id, and leading zeros
  // do not matter. A name that is no number goes. Without a kept id everything listed goes, and
  // when the kept id is itself no number, only the folder with exactly that name stays.
  const Case cases[] = {
      {"1735480000004", k, true},  {"abc", k, true},  {"1735480000005", k, false}, {"1735480000006", k, false},
      {"99", k, true},             {"00001735480000006", k, false},
      {std::string(40, '9'), k, true},             // past 128 bits: no mount id
      {"340282366920938463463374607431768211455", k, false},
      {"1735480000006", std::nullopt, true},       {"abc", std::nullopt, true},
      {"5", std::string("x"), true},               {"x", std::string("x"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(sweep_removes(c.name, c.keep), c.removed) << c.name;
}

}  // namespace
}  // namespace pn::desktop::clipboard

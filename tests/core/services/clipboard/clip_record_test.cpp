/*
 * Tests the clipboard's history list, content digest, newer-than rule and JSON body. A ClipRecord
 * is the usual starting point: history_row makes a list row from it, and ClipBody::from_record
 * makes the body that write_clip_body prints. ClipHistory keeps its rows newest first and finds
 * them by key, and once it holds fifty, a new key pushes one out.
 */
#include "services/clipboard/clip_record.hpp"

#include <gtest/gtest.h>

#include "services/clipboard/clip_seal.hpp"

namespace pn::clipboard {
namespace {

ClipHistoryEntry row(std::string key, bool pinned = false) {
  ClipHistoryEntry r;
  r.key = std::move(key);
  r.pinned = pinned;
  return r;
}

// Fifty rows "k0" (newest) .. "k49" (oldest), pinned where `pinned(i)`.
template <class Pinned>
ClipHistory full(Pinned pinned) {
  ClipHistory h;
  // Recorded from 49 down to 0, because a new key goes to the front: the last one recorded, k0,
  // ends up newest.
  for (int i = 49; i >= 0; --i) h.record(row("k" + std::to_string(i), pinned(i)));
  return h;
}

// The oldest unpinned row goes first, and with none to choose the oldest pinned one goes. The row
// that was newest before the insert is spared even when unpinned: with only k0 unpinned, k49 is
// evicted despite its pin.
TEST(ClipHistoryTest, EvictionPastFiftyRows) {
  struct Case {
    const char* name;
    bool (*pinned)(int);
    const char* evicted;
  };
  const Case cases[] = {
      {"none pinned: the oldest goes", [](int) { return false; }, "k49"},
      {"all but the oldest pinned: the oldest goes", [](int i) { return i != 49; }, "k49"},
      {"the oldest pinned: the next oldest goes", [](int i) { return i == 49; }, "k48"},
      {"all pinned: the oldest pinned goes", [](int) { return true; }, "k49"},
      {"only the newest unpinned: the oldest pinned goes", [](int i) { return i != 0; }, "k49"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Exactly fifty rows, so nothing has been evicted until the next record call.
    auto h = full(c.pinned);
    h.record(row("new"));
    ASSERT_EQ(h.rows().size(), 50u);
    EXPECT_EQ(h.rows().front().key, "new");
    for (const auto& r : h.rows()) EXPECT_NE(r.key, c.evicted);
  }
}

TEST(ClipHistoryTest, SameKeyReplacesInPlaceAndKeepsThePin) {
  ClipHistory h;
  h.record(row("a"));
  h.record(row("b"));
  ASSERT_TRUE(h.set_pinned("a", true));
  // This row is unpinned, yet the stored pin must survive. Recording it updates the preview and
  // leaves "a" at index 1, behind "b", and does not move it to the front.
  auto again = row("a");
  again.preview = "changed";
  h.record(again);
  ASSERT_EQ(h.rows().size(), 2u);
  EXPECT_EQ(h.rows()[1].key, "a");
  EXPECT_TRUE(h.rows()[1].pinned);
  EXPECT_EQ(h.rows()[1].preview, "changed");
  EXPECT_FALSE(h.set_pinned("missing", true));
  EXPECT_TRUE(h.remove("a"));
  EXPECT_FALSE(h.remove("a"));
}

TEST(ClipHistoryTest, PreviewsCountCharactersNotBytes) {
  ClipRecord t;
  t.kind = ClipKind::Text;
  t.text = std::string(300, 'x');
  EXPECT_EQ(history_row(t, true).preview.size(), 240u);
  // "é" takes two bytes in UTF-8, so 240 of them are 480 bytes. The preview must keep them all,
  // where a cut at 240 bytes would leave 120. The bytes member still counts the full 480.
  std::string wide;
  for (int i = 0; i < 240; ++i) wide += "é";
  t.text = wide;
  const auto r = history_row(t, true);
  EXPECT_EQ(r.preview, wide);
  EXPECT_EQ(r.bytes, 480u);

  ClipRecord f;
  f.kind = ClipKind::Files;
  FileMeta a, b;
  a.file_name = "a.txt";
  a.size = 3;
  b.file_name = "b.txt";
  b.size = 5;
  // For files the preview joins the names with a comma and a space, and the byte count is the sum
  // of the sizes, 3 + 5 = 8.
  f.files = std::vector{a, b};
  const auto fr = history_row(f, false);
  EXPECT_EQ(fr.preview, "a.txt, b.txt");
  EXPECT_EQ(fr.bytes, 8u);
  EXPECT_EQ(fr.file_count, 2u);
  EXPECT_FALSE(fr.text);
}

TEST(ClipDigestTest, CoversKindNamesAndSizesOnly) {
  const std::string text = "a.txt";
  FileMeta f;
  f.file_name = "a.txt";
  f.size = 5;
  std::vector files{f};
  // Text "a.txt" and a file named "a.txt" must not share a digest, so the kind is hashed too.
  EXPECT_NE(content_digest(ClipKind::Text, &text, nullptr), content_digest(ClipKind::Files, nullptr, &files));
  auto other = files;
  // A changed id or content hash leaves the digest as it was, so files with the same names and
  // sizes count as the same content.
  other[0].file_id[0] = 7;
  other[0].sha256[0] = 9;
  EXPECT_EQ(content_digest(ClipKind::Files, nullptr, &files), content_digest(ClipKind::Files, nullptr, &other));
  other[0].file_name = "b.txt";
  EXPECT_NE(content_digest(ClipKind::Files, nullptr, &files), content_digest(ClipKind::Files, nullptr, &other));
  // Independent: sha256("text" || u64be(2) || "hi").
  const std::string hi = "hi";
  const std::uint8_t bytes[] = {'t', 'e', 'x', 't', 0, 0, 0, 0, 0, 0, 0, 2, 'h', 'i'};
  EXPECT_EQ(content_digest(ClipKind::Text, &hi, nullptr), crypto::sha256(bytes));
}

// The origin decides only between equal times, so 6 with "a" beats 5 with "z". Equal time and
// origin give false both ways: a clip is not newer than itself.
TEST(ClipOrderTest, SameTimeHigherOriginIsNewer) {
  EXPECT_TRUE(newer_than(5, "b", 5, "a"));
  EXPECT_FALSE(newer_than(5, "a", 5, "b"));
  EXPECT_FALSE(newer_than(5, "a", 5, "a"));
  EXPECT_TRUE(newer_than(5, "ab", 5, "a"));  // a proper prefix is smaller
  EXPECT_TRUE(newer_than(6, "a", 5, "z"));
}

// A body may be an object or an array with its members by position. Left-out members read as
// absent, and an unknown one such as "extra" is ignored.
TEST(ClipBodyTest, ReadsTheWireForms) {
  auto only_kind = read_clip_body(R"({"kind":"text"})");
  ASSERT_TRUE(only_kind);
  EXPECT_EQ(only_kind->kind, "text");
  EXPECT_FALSE(only_kind->text);
  auto arr = read_clip_body(R"(["files",null,[{"file_name":"a","size":1,"sha256":[)" + std::string(
                                "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],\"block_hashes\":[],\"merkle_root\":["
                                "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],\"block_size\":4,\"file_id\":["
                                "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16],\"extra\":1}],null]"));
  ASSERT_TRUE(arr) << arr.error().display();
  ASSERT_TRUE(arr->files);
  EXPECT_EQ((*arr->files)[0].file_id[15], 16);
  // A missing kind, a repeated member and a malformed file entry must all be refused with the same
  // error prefix.
  const char* refused[] = {
      R"({"text":"no kind"})",
      R"({"kind":"text","kind":"files"})",
      R"({"kind":"files","files":[{"kind":"dir","file_name":"a","size":1,"sha256":[],"block_hashes":[],"merkle_root":[],"block_size":1,"file_id":[]}]})",
      R"({"kind":"files","files":[{"file_name":"a","size":1,"sha256":[1],"block_hashes":[],"merkle_root":[],"block_size":1,"file_id":[]}]})",
  };
  for (const char* json : refused) {
    auto r = read_clip_body(json);
    ASSERT_FALSE(r) << json;
    EXPECT_EQ(r.error().display().rfind("clipboard seal error: decode: ", 0), 0u) << r.error().display();
  }
}

// The file's kind is set here but must not be written, so the file object starts with file_name.
// clip_body_len has to match the length of the written JSON exactly, and a null record still gives
// a valid answer with a null clip.
TEST(ClipBodyTest, WritesMembersInOrderAndOmitsAFileKind) {
  ClipRecord c;
  c.kind = ClipKind::Files;
  FileMeta f;
  f.kind = "file";
  f.file_name = "a";
  f.size = 1;
  c.files = std::vector{f};
  const auto json = write_clip_body(ClipBody::from_record(c));
  EXPECT_EQ(json.rfind(R"({"kind":"files","text":null,"files":[{"file_name":"a",)", 0), 0u) << json;
  EXPECT_NE(json.find(R"("rel_paths":null})"), std::string::npos);
  EXPECT_EQ(clip_body_len(c), json.size());
  EXPECT_EQ(write_pull_answer(PullAnswer::from_record(nullptr)), R"({"clip":null})");
}

}  // namespace
}  // namespace pn::clipboard

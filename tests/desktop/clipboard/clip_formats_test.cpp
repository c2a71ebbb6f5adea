/*
 * Checks the clipboard format functions on plain strings and bytes, so no test here needs a
 * display. They cover which target of a selection is read and under what limit, how file lists
 * turn into local paths and back, and how raw selection bytes become text. Most cases are tables
 * of input and expected result, and many rows are refusals: an ignored selection or an empty path
 * list is a result in its own right. Only the host name test depends on the machine it runs on.
 */
#include "clipboard/clip_formats.hpp"

#include <gtest/gtest.h>

namespace pn::desktop::clipboard {
namespace {

std::vector<std::string> names(std::initializer_list<const char*> list) { return {list.begin(), list.end()}; }

TEST(ClipFormats, TheFirstRuleThatAppliesPicksWhatIsRead) {
  struct Case {
    std::vector<std::string> targets;
    ClipRule rule;
    std::string target;
    bool check_cut;
  };
  std::vector<std::string> many;
  for (int i = 0; i < 127; ++i) many.push_back("x-fmt-" + std::to_string(i));
  // Replacing the last entry keeps the count at 127 and puts the one readable target at index 126,
  // so the whole list has to be searched to find it.
  many.back() = "UTF8_STRING";
  std::vector<std::string> too_many = many;
  // The text target is still present among these 128, so only the count can make the plan Ignore.
  too_many.push_back("x-one-more");
  const Case cases[] = {
      // Files win over the text and image beside them; a cut is checked first.
      {names({"TARGETS", "UTF8_STRING", "text/uri-list", "image/png"}), ClipRule::Files, "text/uri-list", false},
      {names({"text/uri-list", "x-special/gnome-copied-files"}), ClipRule::Files, "text/uri-list", true},
      {names({"TARGETS", "text/plain;charset=utf-8"}), ClipRule::Text, "text/plain;charset=utf-8", false},
      {names({"text/plain;charset=utf-8", "UTF8_STRING"}), ClipRule::Text, "UTF8_STRING", false},
      {names({"image/bmp", "image/png"}), ClipRule::Image, "image/png", false},
      {names({"image/bmp"}), ClipRule::Image, "image/bmp", false},
      // Nothing this program reads, a password manager's marker, 128 targets.
      {names({"TARGETS", "STRING", "text/html"}), ClipRule::Ignore, "", false},
      {names({"UTF8_STRING", "x-kde-passwordManagerHint"}), ClipRule::Ignore, "", false},
      {many, ClipRule::Text, "UTF8_STRING", false},
      {too_many, ClipRule::Ignore, "", false},
  };
  for (const auto& c : cases) {
    const ReadPlan plan = plan_read(c.targets);
    EXPECT_EQ(plan.rule, c.rule) << c.targets.front() << " of " << c.targets.size();
    EXPECT_EQ(plan.target, c.target);
    EXPECT_EQ(plan.check_cut, c.check_cut);
  }
  // The limits are in bytes: 8 x 1,048,576 for text and 1,048,576 for a file list.
  EXPECT_EQ(plan_read(names({"UTF8_STRING"})).cap, 8'388'608u);
  EXPECT_EQ(plan_read(names({"text/uri-list"})).cap, 1'048'576u);
  EXPECT_EQ(plan_read(names({"image/bmp"})).extension, "bmp");
}

TEST(ClipFormats, AFileListNamesLocalPathsOrNothing) {
  struct Case {
    std::string list;
    std::vector<std::string> paths;
  };
  // Escapes decode to raw bytes, so %C3%A9 becomes the two bytes C3 A9. Comment lines and blank
  // lines are skipped, lines may end in CRLF, LF or nothing, and the scheme matches in either
  // case. A cut-off escape, a non-hex escape, an encoded NUL and a query part each make an entry
  // unusable.
  const Case cases[] = {
      {"file:///home/u/a%20b.txt\r\nfile:///x\r\n", {"/home/u/a b.txt", "/x"}},
      {"# a comment\nfile://localhost/tmp/%C3%A9\n\n", {"/tmp/\xC3\xA9"}},
      {"FILE:///tmp/up", {"/tmp/up"}},
      // One entry that is not a local path empties the whole list.
      {"file:///a\r\nfile://other-host/b\r\n", {}},
      {"file:///a\nhttps://example.invalid/b\n", {}},
      {"file:///a%2", {}},
      {"file:///a%zz", {}},
      {"file:///a%00b", {}},
      {"file:///a?q", {}},
      {"file:relative", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(uri_list_paths(c.list), c.paths) << c.list;

  // The first 4096 names are taken and the rest is not read, as a drop
  // block is read.
  std::string at_cap, over_cap;
  for (int i = 0; i < 4096; ++i) at_cap += "file:///f" + std::to_string(i) + "\n";
  over_cap = at_cap;
  for (int i = 4096; i < 5000; ++i) over_cap += "file:///f" + std::to_string(i) + "\n";
  EXPECT_EQ(uri_list_paths(at_cap).size(), 4096u);
  const auto kept = uri_list_paths(over_cap);
  ASSERT_EQ(kept.size(), 4096u);
  EXPECT_EQ(kept.back(), "/f4095");
  // The foreign entry is number 4097, past the last one read, so it cannot empty the list. Put
  // first, as in the next check, it is read and empties everything.
  EXPECT_EQ(uri_list_paths(at_cap + "smb://server/share/x\n").size(), 4096u);
  EXPECT_TRUE(uri_list_paths("smb://server/share/x\n" + at_cap).empty());
}

TEST(ClipFormats, AFileListMayNameThisHost) {
  struct Case {
    std::string list;
    std::vector<std::string> paths;
  };
  // The second argument is the host name that counts as local besides localhost and an empty host.
  // It matches without regard to case but in full, so desk-7.lan is not desk-7.
  const Case cases[] = {
      {"file://desk-7/home/u/a\r\n", {"/home/u/a"}},
      {"file://DESK-7/a\r\nfile://LocalHost/b\r\nfile:///c", {"/a", "/b", "/c"}},
      {"file://desk-7/a\r\nfile://desk-8/b\r\n", {}},
      {"file:///a\r\nsmb://desk-7/share/b\r\n", {}},
      {"file://desk-7.lan/a", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(uri_list_paths(c.list, "desk-7"), c.paths) << c.list;
  // With no known name only the local forms count.
  EXPECT_TRUE(uri_list_paths("file://desk-7/a", "").empty());
  const std::string here = this_host_name();
  ASSERT_FALSE(here.empty());
  // With no second argument the list is judged against this machine's own name.
  EXPECT_EQ(uri_list_paths("file://" + here + "/tmp/x"), std::vector<std::string>{"/tmp/x"});
}

TEST(ClipFormats, WrittenListsReadBackAndACutIsAMove) {
  // The percent sign must itself be escaped when written: a bare %od would read back as a broken
  // escape and empty the list. The hash becomes %23, and the second path checks that bytes outside
  // ASCII survive the round trip.
  const std::vector<std::string> paths{"/tmp/with space/%odd#name", "/t/\xC3\xA9"};
  EXPECT_EQ(uri_list_paths(uri_list_payload(paths)), paths);
  const std::string gnome = gnome_copied_files_payload(paths);
  EXPECT_TRUE(gnome.starts_with("copy\nfile:///tmp/with%20space/%25odd%23name\n"));
  EXPECT_FALSE(is_cut(gnome));
  EXPECT_TRUE(is_cut("cut\nfile:///a"));
  EXPECT_TRUE(is_cut("cut"));
  // The whole first line has to be the word cut; a prefix is not enough, while a bare cut with no
  // newline after it counts.
  EXPECT_FALSE(is_cut("cutting\nfile:///a"));
}

TEST(ClipFormats, SelectionTextEndsAtItsFirstNulAndIsValidUtf8) {
  auto text = [](std::string_view raw) {
    return text_from_selection({reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()});
  };
  // The explicit length of 7 carries the NUL and the bytes after it into the call; a plain literal
  // would end at the NUL before the function saw it.
  EXPECT_EQ(text(std::string_view("abc\0def", 7)), "abc");
  EXPECT_EQ(text("caf\xC3\xA9"), "caf\xC3\xA9");
  // FF can never occur in UTF-8, so it is replaced by U+FFFD, which is EF BF BD. The literals are
  // split because b is a hex digit and would otherwise join the escape before it.
  EXPECT_EQ(text("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(text(""), "");
}

}  // namespace
}  // namespace pn::desktop::clipboard

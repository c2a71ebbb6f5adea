#include "shell/clipboard/promise_plan.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace pn::desktop::clipboard::promise_plan {
namespace {

namespace fs = std::filesystem;

struct Case {
  const char* what;
  std::vector<AnnouncedFile> in;
  PromisePlan want;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class PlanCases : public ::testing::TestWithParam<Case> {};

TEST_P(PlanCases, BuildsTheExpectedItems) {
  const Case& c = GetParam();
  EXPECT_EQ(build_promise_plan(c.in), c.want) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    PromisePlan, PlanCases,
    ::testing::Values(
        Case{"two files under one folder, one in a subfolder",
             {{"D/a.txt", 3}, {"D/sub/b.txt", 4}},
             {{"D", {{"D/a.txt", "a.txt", 3}, {"D/sub/b.txt", "sub/b.txt", 4}}, true}}},
        Case{"top-level names differing only in case collide; the first spelling stays",
             {{"Report.PDF", 1}, {"report.pdf", 2}},
             {{"Report.PDF", {{"Report.PDF", "", 1}}, false}}},
        Case{"a top-level file after a folder of the same name collides",
             {{"D/x", 1}, {"d", 2}},
             {{"D", {{"D/x", "x", 1}}, true}}},
        Case{"a folder after a top-level file of the same name collides",
             {{"D", 1}, {"D/x", 2}},
             {{"D", {{"D", "", 1}}, false}}},
        Case{"a file, then a file below a folder of that name, collide",
             {{"D/x", 1}, {"D/x/y", 2}},
             {{"D", {{"D/x", "x", 1}}, true}}},
        Case{"the reverse order collides too",
             {{"D/x/y", 1}, {"D/X", 2}},
             {{"D", {{"D/x/y", "x/y", 1}}, true}}},
        Case{"names equal under full Unicode lower-casing collide",
             {{"\xC3\x84pfel/a", 1}, {"\xC3\xA4PFEL/a", 2}, {"\xC3\xA4PFEL/b", 3}},
             {{"\xC3\x84pfel", {{"\xC3\x84pfel/a", "a", 1}, {"\xC3\xA4PFEL/b", "b", 3}}, true}}},
        Case{"prefix-sharing names that differ do not collide",
             {{"D/ab", 1}, {"D/a", 2}, {"D/a.b/c", 3}},
             {{"D", {{"D/ab", "ab", 1}, {"D/a", "a", 2}, {"D/a.b/c", "a.b/c", 3}}, true}}}),
    [](const auto& info) { return std::to_string(info.index); });

TEST(PromisePlan, RefusesUnsafePathsAndLogsEach) {
  const std::vector<AnnouncedFile> bad = {
      {"", 1},        {"../x", 1},   {"D/../x", 1}, {"./x", 1},     {"D//x", 1},   {"D/", 1},
      {"/etc/x", 1},  {"a\\b", 1},   {"c:x", 1},    {std::string("a\0b", 3), 1}, {"D/.", 1},
  };
  pn::test::LogCapture logs;
  const PromisePlan plan = build_promise_plan(bad);
  EXPECT_TRUE(plan.empty());
  const auto events = logs.events();
  ASSERT_EQ(events.size(), bad.size());
  EXPECT_EQ(events[1].message, "clipboard promise: refusing announced path \"../x\"");
  EXPECT_EQ(events[9].message, "clipboard promise: refusing announced path \"a\\0b\"");
  EXPECT_EQ(events[1].level, pn::log::Level::Warn);
}

TEST(PromisePlan, LogsACollisionWithBothNamesQuoted) {
  pn::test::LogCapture logs;
  const std::vector<AnnouncedFile> in = {{"say \"hi\"", 1}, {"SAY \"HI\"", 1}};
  (void)build_promise_plan(in);
  const auto hits = logs.with_message(
      "clipboard promise: \"SAY \\\"HI\\\"\" collides with promised item \"say \\\"hi\\\"\"");
  EXPECT_EQ(hits.size(), 1u);
}

// Bytes of each announced file, served by a read function that records calls.
struct Source {
  std::map<std::string, std::string> files;
  std::vector<std::pair<std::string, std::size_t>> calls;  // path, length asked
  std::function<void(std::string_view, std::uint64_t)> on_read;  // a hook run before each read

  ReadFn fn() {
    return [this](std::string_view path, std::uint64_t offset,
                  std::span<std::uint8_t> buf) -> std::expected<std::size_t, std::string> {
      calls.emplace_back(std::string(path), buf.size());
      if (on_read) on_read(path, offset);
      auto it = files.find(std::string(path));
      if (it == files.end()) return std::unexpected("no such clip file " + std::string(path));
      if (offset >= it->second.size()) return 0;
      const std::size_t n = std::min<std::size_t>(buf.size(), it->second.size() - offset);
      std::memcpy(buf.data(), it->second.data() + offset, n);
      return n;
    };
  }
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> listing(const fs::path& root) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    out.push_back(it->path().lexically_relative(root).string() + (it->is_directory() && !it->is_symlink() ? "/" : ""));
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(WritePromisePlan, WritesFoldersAndFilesWithTheirBytes) {
  pn::test::TempDir dir;
  Source src;
  const std::string big(600000, 'x');  // three reads of at most 256 KiB
  src.files = {{"D/a.txt", "alpha"}, {"D/sub/deep/b.bin", big}, {"top.txt", "top"}, {"empty", ""}};
  const std::vector<AnnouncedFile> in = {
      {"D/a.txt", 5}, {"D/sub/deep/b.bin", big.size()}, {"top.txt", 3}, {"empty", 0}};
  ASSERT_TRUE(write_promise_plan(dir.path(), build_promise_plan(in), src.fn()));
  EXPECT_EQ(slurp(dir / "D/a.txt"), "alpha");
  EXPECT_EQ(slurp(dir / "D/sub/deep/b.bin"), big);
  EXPECT_EQ(slurp(dir / "top.txt"), "top");
  EXPECT_TRUE(fs::is_regular_file(dir / "empty"));
  EXPECT_EQ(fs::file_size(dir / "empty"), 0u);
  for (const auto& [path, len] : src.calls) {
    EXPECT_NE(path, "empty") << "a file of size 0 needs no read";
    EXPECT_LE(len, 262144u);
  }
  // 256 KiB, 256 KiB, then the rest.
  std::vector<std::size_t> big_reads;
  for (const auto& [path, len] : src.calls)
    if (path == "D/sub/deep/b.bin") big_reads.push_back(len);
  EXPECT_EQ(big_reads, (std::vector<std::size_t>{262144, 262144, 600000 - 2 * 262144}));
}

TEST(WritePromisePlan, AnExistingNameFailsBeforeThatItemAndKeepsEarlierOnes) {
  pn::test::TempDir dir;
  fs::create_directory(dir / "second");
  Source src;
  src.files = {{"first.txt", "1"}, {"second/x", "2"}, {"third.txt", "3"}};
  const std::vector<AnnouncedFile> in = {{"first.txt", 1}, {"second/x", 1}, {"third.txt", 1}};
  auto r = write_promise_plan(dir.path(), build_promise_plan(in), src.fn());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "\"second\" is already in that folder");
  EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"first.txt", "second/"}));
}

TEST(WritePromisePlan, ADanglingLinkCountsAsTakenAndIsNeverWrittenThrough) {
  pn::test::TempDir dir;
  pn::test::TempDir outside;
  fs::create_symlink(outside / "planted.txt", dir / "a.txt");
  fs::create_symlink(outside / "planted-dir", dir / "D");
  Source src;
  src.files = {{"a.txt", "data"}, {"D/x", "data"}};
  for (const AnnouncedFile& f : std::vector<AnnouncedFile>{{"a.txt", 4}, {"D/x", 4}}) {
    const std::vector<AnnouncedFile> one = {f};
    auto r = write_promise_plan(dir.path(), build_promise_plan(one), src.fn());
    ASSERT_FALSE(r) << f.path;
    EXPECT_TRUE(r.error().ends_with(" is already in that folder")) << r.error();
  }
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_TRUE(src.calls.empty());
}

TEST(WritePromisePlan, ALinkPlantedInsideACreatedFolderIsNotFollowed) {
  pn::test::TempDir dir;
  pn::test::TempDir outside;
  Source src;
  src.files = {{"D/a", "1"}, {"D/sub/b", "2"}};
  // While the first file is filled, something swaps in D/sub as a link out.
  src.on_read = [&](std::string_view path, std::uint64_t) {
    if (path == "D/a") fs::create_directory_symlink(outside.path(), dir / "D" / "sub");
  };
  const std::vector<AnnouncedFile> in = {{"D/a", 1}, {"D/sub/b", 1}};
  auto r = write_promise_plan(dir.path(), build_promise_plan(in), src.fn());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("create " + (dir / "D" / "sub").string() + ": ", 0), 0u) << r.error();
  EXPECT_TRUE(fs::is_empty(outside.path()));
  // D/a is removed again; D stays because the planted link is still in it.
  EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"D/", "D/sub"}));
}

TEST(WritePromisePlan, AShortSourceRemovesTheFileAndNamesTheOffset) {
  pn::test::TempDir dir;
  Source src;
  src.files = {{"f.bin", std::string(6, 'z')}};  // announced with 10 bytes
  const std::vector<AnnouncedFile> in = {{"f.bin", 10}};
  auto r = write_promise_plan(dir.path(), build_promise_plan(in), src.fn());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "f.bin ended at 6 of 10 bytes");
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(WritePromisePlan, AFailingThirdFileRemovesTheItemNewestFirst) {
  pn::test::TempDir dir;
  Source src;
  src.files = {{"D/a", "1"}, {"D/s/b", "2"}};  // D/t/c is missing: the read fails
  const std::vector<AnnouncedFile> in = {{"keep.txt", 1}, {"D/a", 1}, {"D/s/b", 1}, {"D/t/c", 1}};
  src.files["keep.txt"] = "k";
  auto r = write_promise_plan(dir.path(), build_promise_plan(in), src.fn());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no such clip file D/t/c");
  EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"keep.txt"}));
}

TEST(WritePromisePlan, AFolderThatIsNotEmptyAtItsTurnStays) {
  pn::test::TempDir dir;
  Source src;
  src.files = {{"D/s/b", "2"}};
  // Something else drops a file into D/s while the item is written.
  src.on_read = [&](std::string_view, std::uint64_t) { std::ofstream(dir / "D" / "s" / "other") << "x"; };
  const std::vector<AnnouncedFile> in = {{"D/s/b", 1}, {"D/t/c", 1}};
  auto r = write_promise_plan(dir.path(), build_promise_plan(in), src.fn());
  ASSERT_FALSE(r);
  EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"D/", "D/s/", "D/s/other"}));
}

TEST(WritePromisePlan, ASourceThatSuppliesMoreThanAskedIsCutToTheRequest) {
  pn::test::TempDir dir;
  const ReadFn greedy = [](std::string_view, std::uint64_t, std::span<std::uint8_t> buf)
      -> std::expected<std::size_t, std::string> {
    std::fill(buf.begin(), buf.end(), 'g');
    return buf.size() + 100;
  };
  const std::vector<AnnouncedFile> in = {{"g.txt", 7}};
  ASSERT_TRUE(write_promise_plan(dir.path(), build_promise_plan(in), greedy));
  EXPECT_EQ(slurp(dir / "g.txt"), "ggggggg");
}

TEST(WritePromisePlan, AFileItemWithOtherThanOneFileIsRefused) {
  pn::test::TempDir dir;
  const PromisePlan plan = {{"x\"y", {{"x\"y", "", 1}, {"x\"y", "", 1}}, false}};
  auto r = write_promise_plan(dir.path(), plan, Source{}.fn());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "promised file \"x\\\"y\" is not a single entry");
}

TEST(WritePromisePlan, AnUnwritableFolderGivesTheCreateText) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes through mode bits";
  pn::test::TempDir dir;
  fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
  const std::vector<AnnouncedFile> in = {{"f", 1}};
  auto r = write_promise_plan(dir.path(), build_promise_plan(in), Source{}.fn());
  fs::permissions(dir.path(), fs::perms::owner_all);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "create " + (dir / "f").string() + ": Permission denied");
}

}  // namespace
}  // namespace pn::desktop::clipboard::promise_plan

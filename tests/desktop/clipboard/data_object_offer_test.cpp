/*
 * Tests what a data object offer announces, when it begins to answer and when it refuses, using a
 * manual clock and in-memory fakes. The fixture writes real placeholder files to a temporary
 * directory, hands their paths to the offer and keeps the fakes, so a test can see which clips
 * were fetched and which failure codes were reported. Time moves only when a test advances the
 * clock, which lets the wait before the first answer be checked to the millisecond.
 */
#include "clipboard/data_object_offer.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include "clipboard/clip_formats.hpp"
#include "platform/clock/clock.hpp"
#include "support/temp_dir.hpp"

namespace pn::desktop::clipboard {
namespace {

using namespace std::chrono_literals;
using promise_plan::AnnouncedFile;

// The core's clip streams for one clip whose bytes are all there.
class Source final : public ClipSource {
 public:
  std::vector<AnnouncedFile> files;
  // One content for whatever clip and path is asked for, since read_at ignores both names.
  std::string bytes;
  std::vector<std::string> fetched;
  pn::Result<std::vector<AnnouncedFile>> file_list(std::string_view) override { return files; }
  pn::Status clipboard_fetch(std::string_view clip_id) override {
    fetched.emplace_back(clip_id);
    return {};
  }
  pn::Result<std::size_t> read_at(std::string_view, std::string_view, std::uint64_t offset,
                                  std::span<std::uint8_t> buf) override {
    // This check has to come before the subtraction below, which is unsigned and would wrap for an
    // offset past the end. A return of 0 tells the reader that the content is finished.
    if (offset >= bytes.size()) return 0;
    // A few bytes a read, as a file still arriving gives them.
    const std::size_t n = std::min({buf.size(), bytes.size() - static_cast<std::size_t>(offset), std::size_t{3}});
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), n, buf.begin());
    return n;
  }
};

class Codes final : public ClipFailureReporter {
 public:
  void report(std::string_view code) override { seen.emplace_back(code); }
  std::vector<std::string> seen;
};

// The hooks built in offer() capture this fixture, so an offer must not outlive it; the tests hold
// theirs in locals of the test body.
struct DataObjectOfferTest : ::testing::Test {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<Source> source = std::make_shared<Source>();
  std::shared_ptr<Codes> codes = std::make_shared<Codes>();
  pn::test::TempDir dir;
  bool focused = true;
  std::vector<std::string> eager;

  std::unique_ptr<DataObjectOffer> offer(std::vector<AnnouncedFile> files) {
    // Copied here because the list itself is moved into the offer at the end.
    source->files = files;
    std::vector<std::string> paths;
    for (const auto& f : files) {
      paths.push_back((dir / f.path).string());
      // Creates an empty placeholder on disk. No folders are made, so the names given to offer()
      // must be flat.
      std::fclose(std::fopen(paths.back().c_str(), "w"));
    }
    DataObjectHooks hooks;
    // Reads the flag at each call, so a test can take the focus away after the offer is built.
    hooks.focus_allows = [this] { return focused; };
    hooks.fetch_eagerly = [this](std::string_view id) { eager.emplace_back(id); };
    return std::make_unique<DataObjectOffer>(DataObjectOfferInit{
        "clip-9", std::move(files), MountedClip{std::move(paths), "3"}, source, codes, clock, std::move(hooks)});
  }
};

TEST(DataObjectOfferContent, OneImageFileOfSomeBytesUpToTheCapHasAContentType) {
  // The size limit is inclusive: kImageCap bytes still have a type and one byte more has none. The
  // extension matches in either case, a bare png counts as one, and two images together have no
  // single type.
  const struct {
    std::vector<AnnouncedFile> files;
    std::optional<std::string> type;
  } cases[] = {
      {{{"clipboard.png", 5000}}, "image/png"},
      {{{"Photo.JPG", 1}}, "image/jpeg"},
      {{{"clipboard.bmp", 54}}, "image/bmp"},
      {{{"shot.png", kImageCap}}, "image/png"},
      {{{"shot.png", kImageCap + 1}}, std::nullopt},
      {{{"empty.png", 0}}, std::nullopt},
      {{{"notes.txt", 10}}, std::nullopt},
      {{{"png", 10}}, "image/png"},
      {{{"a.png", 10}, {"b.png", 10}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(content_type_of(c.files), c.type) << (c.files.empty() ? "(none)" : c.files.front().path);
}

TEST_F(DataObjectOfferTest, TargetsAreTheFileDropAndAnImagesTypeAndEveryAnswerIsGuarded) {
  // These are 15 bytes, which the source hands out three at a time, so a full answer takes five
  // reads put together.
  source->bytes = "\x89PNG\r\n\x1a\n-pixels";
  auto image = offer({{"clipboard.png", source->bytes.size()}});
  const std::string uri = "file://" + (dir / "clipboard.png").string();
  // What a clipboard manager sees at once: the names, nothing more.
  EXPECT_EQ(image->targets(), (std::vector<std::string>{"text/uri-list", "x-special/gnome-copied-files", "image/png"}));
  // One millisecond short of the 1500 at which answers begin. Refusals in this time are silent:
  // they start no fetch and report no code.
  clock->advance(1499ms);
  for (const auto* target : {"text/uri-list", "x-special/gnome-copied-files", "image/png"})
    EXPECT_EQ(image->answer(target), std::nullopt) << target;
  EXPECT_TRUE(source->fetched.empty());
  EXPECT_TRUE(codes->seen.empty());

  clock->advance(1ms);
  EXPECT_EQ(image->answer("text/uri-list"), uri + "\r\n");
  // The URI list ends each entry with CRLF, while this form opens with the verb and has no newline
  // after its last entry.
  EXPECT_EQ(image->answer("x-special/gnome-copied-files"), "copy\n" + uri);
  EXPECT_EQ(image->answer("image/png"), source->bytes);
  // Three answers have been given by now, and the clip was fetched once.
  EXPECT_EQ(source->fetched, std::vector<std::string>{"clip-9"});
  // Formats the data object has no X name for, and names it never offered.
  for (const auto* target : {"FileGroupDescriptorW", "FileContents", "image/bmp", "UTF8_STRING"})
    EXPECT_EQ(image->answer(target), std::nullopt) << target;

  // Out of focus: refused, and the page hears of it.
  focused = false;
  EXPECT_EQ(image->answer("image/png"), std::nullopt);
  EXPECT_EQ(image->answer("text/uri-list"), std::nullopt);
  // Two refusals leave a single code, so the page is not told again for each target a program
  // tries.
  EXPECT_EQ(codes->seen, std::vector<std::string>{"clip-blocked"});
  EXPECT_EQ(source->fetched.size(), 1u);
}

TEST_F(DataObjectOfferTest, ClipsOfOtherFilesOfferTheFileDropAlone) {
  auto two = offer({{"a.png", 4}, {"b.txt", 2}});
  EXPECT_EQ(two->targets(), (std::vector<std::string>{"text/uri-list", "x-special/gnome-copied-files"}));
  // Well past the wait, so the image refusal below comes from the clip having no image type and
  // not from the clock.
  clock->advance(2000ms);
  EXPECT_EQ(two->answer("image/png"), std::nullopt);
  EXPECT_EQ(two->answer("text/uri-list"),
            "file://" + (dir / "a.png").string() + "\r\nfile://" + (dir / "b.txt").string() + "\r\n");
  // Placeholders deleted and not re-created: nothing to paste; the clip is
  // fetched eagerly instead.
  std::filesystem::remove(dir / "b.txt");
  // One missing placeholder is enough to refuse the whole list, though a.png is still there.
  EXPECT_EQ(two->answer("text/uri-list"), std::nullopt);
  EXPECT_EQ(eager, std::vector<std::string>{"clip-9"});
}

}  // namespace
}  // namespace pn::desktop::clipboard

/*
 * Drives ClipDataObject's format queries and data requests against a fake clip source, a code
 * recorder and a manual clock, so time limits are reached by advancing the clock and not by
 * waiting. The fixture's make() builds the object with hooks that write into the fixture's
 * vectors; a test then changes shared state (focus, the source's members, the clock) between calls
 * and checks how the next answer differs. Data is expected only from 1500 ms on the clock, so
 * tests advance it before a read that should succeed. Listing the formats does not have to wait
 * for that.
 */
#include "shell/clipboard/data_object.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "platform/clock/clock.hpp"
#include "shell/clipboard/file_group.hpp"
#include "shell/clipboard/hdrop.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace pn::desktop::clipboard {
namespace {

using namespace std::chrono_literals;
using promise_plan::AnnouncedFile;

// Serves a clip from memory. Its public members steer the answers, so a test can change them
// between two calls on the same data object.
class StreamSource final : public ClipSource {
 public:
  // Cleared to make file_list fail, which is how a clip that has gone away looks to the data
  // object.
  bool known = true;
  std::string bytes = "PNG!";
  // Tested in read_at before the offset, so a set error wins even when bytes is empty; the content
  // lane test relies on that.
  std::optional<std::string> fail;
  pn::Result<std::vector<AnnouncedFile>> file_list(std::string_view clip_id) override {
    if (!known) return std::unexpected(PnError::invalid_argument("no streamable clipboard clip " + std::string(clip_id)));
    return std::vector<AnnouncedFile>{{"a.png", 4}};
  }
  std::vector<std::string> fetched;
  std::optional<std::string> fetch_fails;
  pn::Status clipboard_fetch(std::string_view clip_id) override {
    // Recorded before fetch_fails is looked at, so a fetch that is refused still counts as an
    // attempt.
    fetched.emplace_back(clip_id);
    if (fetch_fails) return std::unexpected(PnError::io(*fetch_fails));
    return {};
  }
  pn::Result<std::size_t> read_at(std::string_view, std::string_view, std::uint64_t offset,
                                  std::span<std::uint8_t> buf) override {
    if (fail) return std::unexpected(PnError::io(*fail));
    // Zero bytes marks the end of the stream. Returning here also keeps the subtraction below from
    // wrapping around.
    if (offset >= bytes.size()) return 0;
    // With the 4 bytes "PNG!" and offset 3, a 10-byte buffer gets min(10, 4 - 3) = 1 byte.
    const std::size_t n = std::min(buf.size(), bytes.size() - static_cast<std::size_t>(offset));
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), n, buf.begin());
    return n;
  }
};

// Keeps the codes in order with repeats, so a test can tell one report of a failure from two.
class Codes final : public ClipFailureReporter {
 public:
  void report(std::string_view code) override { seen.emplace_back(code); }
  std::vector<std::string> seen;
};

// The object is built with these ids, so a request matches a format only if it carries the same
// value.
constexpr ClipFormatIds kIds{0xC001, 0xC002, 0xC003};
constexpr std::uint32_t kPng = 0xC010;

struct DataObjectTest : ::testing::Test {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<StreamSource> source = std::make_shared<StreamSource>();
  std::shared_ptr<Codes> codes = std::make_shared<Codes>();
  bool focused = true;
  std::vector<std::string> eager, cleared, remounted;
  // The item index of a file-contents request selects from this list: 0 is a.png, 1 is b.txt, and
  // 2 is already out of range.
  std::vector<AnnouncedFile> files{{"a.png", 4}, {"b.txt", 2}};

  // Each argument switches on an optional lane. With both left empty, the object offers just the
  // file group descriptor and the file contents. The hooks capture this fixture, so the object
  // must not outlive it.
  ClipDataObject make(std::optional<MountedClip> placeholders = {}, std::optional<ContentLane> content = {}) {
    DataObjectHooks hooks;
    // Reads the flag when called, so a test can take the focus away after the object has been
    // built.
    hooks.focus_allows = [this] { return focused; };
    hooks.fetch_eagerly = [this](std::string_view id) { eager.emplace_back(id); };
    hooks.clear_offers = [this](std::string_view id) { cleared.emplace_back(id); };
    hooks.remount = [this](std::string_view id) -> std::optional<MountedClip> {
      remounted.emplace_back(id);
      // No clip in the answer means the placeholders could not be re-created, which pushes the
      // object on to the eager fetch.
      return std::nullopt;
    };
    return ClipDataObject(ClipDataObjectInit{"clip-5", files, *file_group_descriptor(files), std::move(placeholders),
                                             std::move(content), source, codes, clock, kIds, hooks});
  }
};

// The refusal at 1000 ms comes before the window and reports nothing. Refusals for missing focus
// do report, but not each time: those at 3000 and 4000 ms give one code between them, and the one
// at 5000 ms gives a second.
TEST_F(DataObjectTest, ReadsAreRefusedBeforeTheWindowAndWithoutFocus) {
  auto object = make();
  Medium medium;
  // Index -1 asks for the format as a whole; only file contents are requested item by item.
  const FormatRequest fgd{kIds.file_group_descriptor, kTymedHGlobal, -1};
  clock->advance(1000ms);
  EXPECT_EQ(object.get_data(&fgd, &medium), ComResult::AccessDenied);
  EXPECT_TRUE(codes->seen.empty());
  clock->advance(500ms);
  ASSERT_EQ(object.get_data(&fgd, &medium), ComResult::Ok);
  EXPECT_EQ(medium.global, *file_group_descriptor(files));

  focused = false;
  clock->advance(1500ms);  // 3000 ms
  EXPECT_EQ(object.get_data(&fgd, &medium), ComResult::AccessDenied);
  clock->advance(1000ms);  // 4000 ms
  EXPECT_EQ(object.get_data(&fgd, &medium), ComResult::AccessDenied);
  EXPECT_EQ(codes->seen, std::vector<std::string>{"clip-blocked"});
  clock->advance(1000ms);  // 5000 ms
  EXPECT_EQ(object.get_data(&fgd, &medium), ComResult::AccessDenied);
  EXPECT_EQ(codes->seen, (std::vector<std::string>{"clip-blocked", "clip-blocked"}));
}

TEST_F(DataObjectTest, RequestsAreCheckedForTheirMediumIndexAndFormat) {
  auto object = make();
  clock->advance(1500ms);
  Medium medium;
  const FormatRequest stream_fgd{kIds.file_group_descriptor, kTymedIStream, -1};
  // The same wrong medium gets two different answers: get_data blames the medium, while
  // query_get_data just says that the format is not available in this form.
  EXPECT_EQ(object.get_data(&stream_fgd, &medium), ComResult::Tymed);
  EXPECT_EQ(object.query_get_data(&stream_fgd), ComResult::FormatEtc);
  // Two files are announced, so -1 and 2 are the nearest values on either side of the valid range.
  for (int lindex : {-1, 2}) {
    const FormatRequest contents{kIds.file_contents, kTymedIStream, lindex};
    EXPECT_EQ(object.get_data(&contents, &medium), ComResult::LIndex) << lindex;
  }
  // Index 0 is valid, so this refusal can come only from the medium.
  const FormatRequest global_contents{kIds.file_contents, kTymedHGlobal, 0};
  EXPECT_EQ(object.get_data(&global_contents, &medium), ComResult::Tymed);
  const FormatRequest contents{kIds.file_contents, kTymedIStream, 1};
  ASSERT_EQ(object.get_data(&contents, &medium), ComResult::Ok);
  ASSERT_TRUE(medium.stream);
  StreamStat st;
  medium.stream->stat(&st);
  // Index 1 is b.txt, announced with 2 bytes. The source would serve 4, so the size comes from the
  // announcement and not from a read.
  EXPECT_EQ(st.size, 2u);
  EXPECT_EQ(object.get_data(nullptr, &medium), ComResult::Pointer);
  EXPECT_EQ(object.get_data(&contents, nullptr), ComResult::Pointer);
  const FormatRequest unknown{0xBEEF, kTymedHGlobal, -1};
  EXPECT_EQ(object.get_data(&unknown, &medium), ComResult::FormatEtc);
  // The drop effect goes with the placeholder lane, which this object was built without.
  const FormatRequest drop_effect{kIds.preferred_drop_effect, kTymedHGlobal, -1};
  EXPECT_EQ(object.get_data(&drop_effect, &medium), ComResult::FormatEtc);
  EXPECT_EQ(object.set_data(), ComResult::NotImpl);
  EXPECT_EQ(object.advise(), ComResult::AdviseNotSupported);
  std::vector<FormatEntry> formats;
  // A direction other than kDataDirGet has nothing to list, in line with set_data above, which is
  // not implemented either.
  EXPECT_EQ(object.enum_format_etc(2, &formats), ComResult::NotImpl);
  ASSERT_EQ(object.enum_format_etc(kDataDirGet, &formats), ComResult::Ok);
  EXPECT_EQ(formats, (std::vector<FormatEntry>{{kIds.file_group_descriptor, kTymedHGlobal},
                                               {kIds.file_contents, kTymedIStream}}));
  // A clip the core no longer serves withdraws its formats.
  source->known = false;
  EXPECT_EQ(object.enum_format_etc(kDataDirGet, &formats), ComResult::FormatEtc);
  const FormatRequest fgd{kIds.file_group_descriptor, kTymedHGlobal, -1};
  // get_data consults the source as well, so a format listed earlier can still be refused once the
  // clip is gone.
  EXPECT_EQ(object.get_data(&fgd, &medium), ComResult::FormatEtc);
}

// The answer is FormatEtc on both sides of the 1500 ms limit. What tells the two calls apart is
// the side effect: at 1499 ms no hook has run, at 1500 ms the fetch has started and the offers
// have been cleared.
TEST_F(DataObjectTest, AFileDropWithoutPlaceholdersStartsTheEagerFetchOnlyAfterTheWindow) {
  auto object = make();
  Medium medium;
  const FormatRequest drop{kCfHdrop, kTymedHGlobal, -1};
  EXPECT_EQ(object.query_get_data(&drop), ComResult::FormatEtc);
  clock->advance(1499ms);
  EXPECT_EQ(object.get_data(&drop, &medium), ComResult::FormatEtc);
  EXPECT_TRUE(eager.empty());
  clock->advance(1ms);
  EXPECT_EQ(object.get_data(&drop, &medium), ComResult::FormatEtc);
  EXPECT_EQ(eager, std::vector<std::string>{"clip-5"});
  EXPECT_EQ(cleared, std::vector<std::string>{"clip-5"});
  EXPECT_TRUE(medium.global.empty());
}

TEST_F(DataObjectTest, ThePlaceholderLaneOffersItsPathsAsAFileDrop) {
  pn::test::TempDir dir;
  const std::vector<std::string> paths{(dir / "a.png").string(), (dir / "b.txt").string()};
  // Empty files will do, since the test depends on the paths existing and not on their content.
  for (const auto& p : paths) std::fclose(std::fopen(p.c_str(), "w"));
  auto object = make(MountedClip{paths, "17"});
  std::vector<FormatEntry> formats;
  ASSERT_EQ(object.enum_format_etc(kDataDirGet, &formats), ComResult::Ok);
  // The order is part of the check: consumers take formats in the order listed, so the file drop
  // has to lead.
  EXPECT_EQ(formats.front(), (FormatEntry{kCfHdrop, kTymedHGlobal}));
  EXPECT_EQ(formats.at(1), (FormatEntry{kIds.preferred_drop_effect, kTymedHGlobal}));
  clock->advance(1500ms);
  Medium medium;
  const FormatRequest drop{kCfHdrop, kTymedHGlobal, -1};
  ASSERT_EQ(object.get_data(&drop, &medium), ComResult::Ok);
  EXPECT_EQ(medium.global, hdrop_payload(paths));
  const FormatRequest effect{kIds.preferred_drop_effect, kTymedHGlobal, -1};
  ASSERT_EQ(object.get_data(&effect, &medium), ComResult::Ok);
  // A 32-bit little-endian 1, the shell's value for a copy as opposed to a move.
  EXPECT_EQ(medium.global, (std::vector<std::uint8_t>{1, 0, 0, 0}));
  EXPECT_TRUE(remounted.empty());

  // Placeholders gone and not re-created: the eager lane instead.
  pn::test::LogCapture log;
  // One missing file of two withdraws the whole drop; it is not shortened to the path that is
  // left.
  std::filesystem::remove(paths[1]);
  EXPECT_EQ(object.get_data(&drop, &medium), ComResult::FormatEtc);
  EXPECT_EQ(remounted, std::vector<std::string>{"clip-5"});
  EXPECT_EQ(eager, std::vector<std::string>{"clip-5"});
  EXPECT_EQ(log.with_message("clip clip-5: its placeholder files are gone and could not be re-created, so a CF_HDROP "
                             "paste would copy nothing; fetching the clip eagerly instead")
                .size(),
            1u);
}

TEST_F(DataObjectTest, TheContentLaneFetchesAndReadsTheWholeFile) {
  // The lane names a.png with 4 bytes, the same length the source holds in "PNG!".
  auto object = make({}, ContentLane{{kPng}, "a.png", 4});
  Medium medium;
  const FormatRequest png{kPng, kTymedHGlobal, -1};
  // A clipboard manager's read fetches nothing; a paste's starts the fetch
  // that brings the bytes it reads.
  clock->advance(1000ms);
  EXPECT_EQ(object.get_data(&png, &medium), ComResult::AccessDenied);
  EXPECT_TRUE(source->fetched.empty());
  clock->advance(500ms);
  EXPECT_EQ(object.query_get_data(&png), ComResult::Ok);
  ASSERT_EQ(object.get_data(&png, &medium), ComResult::Ok);
  EXPECT_EQ(std::string(medium.global.begin(), medium.global.end()), "PNG!");
  // A query and a read together made one fetch, so asking whether the format is available does not
  // cost a second one.
  EXPECT_EQ(source->fetched, std::vector<std::string>{"clip-5"});
  source->fetch_fails = "peer has no LAN path; clipboard never transits the server";
  EXPECT_EQ(object.get_data(&png, &medium), ComResult::Fail);
  source->fetch_fails.reset();
  source->bytes.clear();
  // A read that brings no bytes is answered as a missing format, whereas a failing fetch or read
  // is answered as Fail.
  EXPECT_EQ(object.get_data(&png, &medium), ComResult::FormatEtc);
  source->fail = "clipboard clip is gone: clipboard-disabled";
  EXPECT_EQ(object.get_data(&png, &medium), ComResult::Fail);
  std::vector<FormatEntry> formats;
  // Failed reads do not withdraw the format: file_list still knows the clip, so the content format
  // stays in the list, in last place.
  ASSERT_EQ(object.enum_format_etc(kDataDirGet, &formats), ComResult::Ok);
  EXPECT_EQ(formats.back(), (FormatEntry{kPng, kTymedHGlobal}));
}

}  // namespace
}  // namespace pn::desktop::clipboard

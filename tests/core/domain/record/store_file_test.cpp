/*
 * Checks what load_store_file returns, and what it leaves on disk, for a file that is missing,
 * good, undecodable or not a file at all. The tests write raw bytes with put, load them as one
 * store type, then inspect the state, the value and the directory. Bad content is renamed rather
 * than deleted, so slurp reads the renamed copy back.
 */
#include "domain/record/store_file.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "domain/record/stores.hpp"
#include "support/temp_dir.hpp"

namespace pn::record {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(StoreFile, MissingFileGivesTheEmptyValueAndTouchesNothing) {
  test::TempDir dir;
  auto s = load_store_file<AppPrefs>(dir / "app_settings.json");
  EXPECT_EQ(s.state, StoreFileState::Missing);
  EXPECT_EQ(s.value, AppPrefs{});
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(StoreFile, ReadsAGoodFile) {
  test::TempDir dir;
  put(dir / "shares.json", R"({"shares":[{"share_id":"s","names":[],"expires_ms":1,"revoked":true}]})");
  auto s = load_store_file<ShareStore>(dir / "shares.json");
  EXPECT_EQ(s.state, StoreFileState::Read);
  ASSERT_EQ(s.value.shares.size(), 1u);
  EXPECT_TRUE(s.value.shares[0].revoked);
}

TEST(StoreFile, UndecodableFilesAreMovedAsideNotLost) {
  test::TempDir dir;
  const fs::path file = dir / "pending_sends.json";
  // An empty file counts as undecodable, unlike a missing one.
  const char* bad[] = {"{\"o\":{\"to_account\":\"a\"}}", "not json", "{\"o\":1,\"o\":2", ""};
  // All four rounds share one directory, so the suffix grows: i = 0 gives .corrupt and i = 1 gives
  // .corrupt.2; there is no .corrupt.1.
  for (int i = 0; i < 4; ++i) {
    put(file, bad[i]);
    auto s = load_store_file<PendingSends>(file);
    EXPECT_EQ(s.state, StoreFileState::SetAside) << bad[i];
    EXPECT_TRUE(s.value.empty());
    EXPECT_FALSE(fs::exists(file));
    ASSERT_TRUE(s.set_aside_as);
    EXPECT_EQ(s.set_aside_as->filename(), i == 0 ? "pending_sends.json.corrupt"
                                                 : "pending_sends.json.corrupt." + std::to_string(i + 1));
    EXPECT_EQ(slurp(*s.set_aside_as), bad[i]);
  }
}

TEST(StoreFile, CorruptCopiesAreBounded) {
  test::TempDir dir;
  const fs::path file = dir / "answered_offers.json";
  for (int i = 0; i < 12; ++i) {
    std::string text = "[";
    text += std::to_string(i);
    put(file, text);
    // Nine names exist, .corrupt and .corrupt.2 to .corrupt.9. Once they are used up, later loads
    // replace the last one, so the first text stays and .9 ends with [11.
    load_store_file<AnsweredOffers>(file);
  }
  std::size_t copies = 0;
  // The prefix also matches answered_offers.json itself, so a file left in place would raise the
  // count.
  for (const auto& e : fs::directory_iterator(dir.path())) copies += e.path().filename().string().starts_with("answered");
  EXPECT_EQ(copies, 9u);
  EXPECT_EQ(slurp(dir / "answered_offers.json.corrupt"), "[0");
  EXPECT_EQ(slurp(dir / "answered_offers.json.corrupt.9"), "[11");
}

TEST(StoreFile, UnreadablePathIsMovedAsideToo) {
  test::TempDir dir;
  fs::create_directory(dir / "clipboard_prefs.json");
  auto s = load_store_file<ClipboardPrefs>(dir / "clipboard_prefs.json");
  EXPECT_EQ(s.state, StoreFileState::SetAside);
  EXPECT_FALSE(s.value.enabled);
  EXPECT_TRUE(fs::is_directory(dir / "clipboard_prefs.json.corrupt"));
}

}  // namespace
}  // namespace pn::record

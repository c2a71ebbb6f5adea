#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/posix/file_storage.hpp"
#include "runtime/core_session/storage.hpp"
#include "services/account_link/link_state.hpp"
#include "support/session_fixture.hpp"
#include "session/settings/settings_service.hpp"
#include "support/temp_dir.hpp"

namespace pn {
namespace {

using platform::posix::FileStorage;

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FileStorage, AtomicWriteReplacesTheFileOwnerOnlyAndLeavesNoTemporary) {
  test::TempDir dir;
  FileStorage s(dir.path());
  const auto target = s.join("store.json");
  ASSERT_TRUE(s.write_atomic(target, std::string_view("one")));
  ASSERT_TRUE(s.write_atomic(target, std::string_view("two")));
  EXPECT_EQ(slurp(target), "two");
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"store.json"});
}

TEST(FileStorage, TheTemporaryNameCarriesTheProcessAndTheNanoseconds) {
  const auto p = platform::posix::atomic_temp_path("/d/app_settings.json", 1'750'000'000'123'456'789);
  EXPECT_EQ(p, std::filesystem::path(fmt::format("/d/.app_settings.json.tmp.{}.123456789", ::getpid())));
  EXPECT_EQ(platform::posix::atomic_temp_path("x", -5).filename().string(), fmt::format(".x.tmp.{}.0", ::getpid()));
  EXPECT_EQ(platform::posix::atomic_temp_path("x", 0).parent_path(), std::filesystem::path("."));
}

TEST(FileStorage, AFailedRenameKeepsTheOldContents) {
  test::TempDir dir;
  FileStorage s(dir.path());
  std::filesystem::create_directories(dir / "target" / "inside");
  auto r = s.write_atomic(dir / "target", std::string_view("new"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "target" / "inside"));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"target"});
}

TEST(FileStorage, MetadataListAndWriteAt) {
  test::TempDir dir;
  FileStorage s(dir.path());
  ASSERT_TRUE(s.write_at(dir / "f", 3, crypto::as_bytes("xyz")));
  ASSERT_TRUE(s.write_at(dir / "f", 0, crypto::as_bytes("ab")));
  EXPECT_EQ(slurp(dir / "f"), std::string("ab\0xyz", 6));
  std::filesystem::create_directories(dir / "sub");
  std::filesystem::create_directory_symlink(dir / "sub", dir / "link");
  auto m = s.metadata(dir / "f");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->size, 6u);
  EXPECT_FALSE(m->is_dir);
  EXPECT_GT(m->modified_ms, 0);
  EXPECT_FALSE(s.metadata(dir / "link")->is_dir);  // a link to a directory is not one
  auto sub = s.metadata(dir / "sub");
  ASSERT_TRUE(sub);
  EXPECT_TRUE(sub->is_dir);
  EXPECT_EQ(sub->size, 0u);  // not the file system's 4096
  auto list = s.list_dir(dir.path());
  ASSERT_TRUE(list);
  std::map<std::string, StorageEntry> by_name;
  for (auto& e : *list) by_name[e.path.filename().string()] = e;
  EXPECT_TRUE(by_name.at("sub").is_dir);
  EXPECT_EQ(by_name.at("sub").size, 0u);
  EXPECT_FALSE(by_name.at("link").is_dir);
  EXPECT_EQ(by_name.at("f").size, 6u);
  EXPECT_FALSE(s.metadata(dir / "missing"));
  EXPECT_FALSE(s.read(dir / "missing"));
  // A missing folder lists as empty; a file is no folder to list.
  auto none = s.list_dir(dir / "missing");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(s.list_dir(dir / "f"));
}

TEST(FileStorage, ReadAtFillsFromTheOffsetUntilTheFileEnds) {
  test::TempDir dir;
  FileStorage s(dir.path());
  ASSERT_TRUE(s.write_at(dir / "f", 0, crypto::as_bytes("0123456789")));
  std::array<std::uint8_t, 4> buf{};
  EXPECT_EQ(*s.read_at(dir / "f", 2, buf), 4u);
  EXPECT_EQ(std::string(buf.begin(), buf.end()), "2345");
  EXPECT_EQ(*s.read_at(dir / "f", 8, buf), 2u);  // the file ends first
  EXPECT_EQ(*s.read_at(dir / "f", 10, buf), 0u);
  EXPECT_EQ(*s.read_at(dir / "f", 99, buf), 0u);
  auto missing = s.read_at(dir / "missing", 0, buf);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
}

TEST(FileStorage, FinalizeMovesOrCopiesAcrossFileSystemsAndNeverReplaces) {
  test::TempDir dir;
  FileStorage s(dir.path());
  using Placed = StorageBackend::Placed;
  std::ofstream(dir / "src") << "payload";
  std::ofstream(dir / "dst") << "old";
  // A taken name, a directory and a dangling link all stay as they are.
  std::filesystem::create_directories(dir / "dir-dst");
  std::filesystem::create_symlink(dir / "nowhere", dir / "link-dst");
  for (const char* taken : {"dst", "dir-dst", "link-dst"}) {
    auto r = s.finalize(dir / "src", dir / taken);
    ASSERT_TRUE(r) << taken;
    EXPECT_EQ(*r, Placed::NameTaken) << taken;
  }
  EXPECT_EQ(slurp(dir / "dst"), "old");
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
  EXPECT_EQ(slurp(dir / "src"), "payload");
  ASSERT_EQ(s.finalize(dir / "src", dir / "new"), Placed::Moved);
  EXPECT_EQ(slurp(dir / "new"), "payload");
  EXPECT_FALSE(std::filesystem::exists(dir / "src"));

  // /dev/shm is its own file system on Linux: the rename fails, the copy does it.
  struct stat a{}, b{};
  if (::stat("/dev/shm", &b) != 0 || ::stat(dir.path().c_str(), &a) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "no second file system to finalize across";
  const auto src = std::filesystem::path("/dev/shm") / fmt::format("pn-finalize-{}", ::getpid());
  std::ofstream(src) << "across";
  ASSERT_EQ(s.finalize(src, dir / "dst"), Placed::NameTaken);
  EXPECT_EQ(slurp(dir / "dst"), "old");
  EXPECT_TRUE(std::filesystem::exists(src));
  ASSERT_EQ(s.finalize(src, dir / "across"), Placed::Moved);
  EXPECT_EQ(slurp(dir / "across"), "across");
  EXPECT_FALSE(std::filesystem::exists(src));
  // A copy that cannot happen reports the copy's error, leaves the source and no destination.
  std::ofstream(src) << "again";
  EXPECT_FALSE(s.finalize(src, dir / "missing-dir" / "x"));
  EXPECT_TRUE(std::filesystem::exists(src));
  std::filesystem::remove(src);
}

TEST(FileStorage, APlaintextSourceThatCannotBeRemovedIsAFailure) {
  test::TempDir dir;
  FileStorage s(dir.path());
  struct stat a{}, b{};
  if (::stat("/dev/shm", &b) != 0 || ::stat(dir.path().c_str(), &a) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "no second file system to finalize across";
  const auto src = std::filesystem::path("/dev/shm") / fmt::format("pn-finalize-stuck-{}", ::getpid());
  std::ofstream(src) << "secret";
  // An immutable source can be copied but neither unlinked nor emptied, even by root.
  auto set_immutable = [&](bool on) {
    const int fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return ok;
  };
  if (!set_immutable(true)) {
    std::filesystem::remove(src);
    GTEST_SKIP() << "cannot mark a file immutable here";
  }
  auto r = s.finalize(src, dir / "dst");
  set_immutable(false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  EXPECT_NE(r.error().message().find("was left behind"), std::string::npos) << r.error().message();
  EXPECT_EQ(slurp(dir / "dst"), "secret");
  EXPECT_TRUE(std::filesystem::exists(src));
  std::filesystem::remove(src);
}

TEST(UsageWalk, CountsFilesBelowTheBudgetAndSkipsTheLeftOutFolder) {
  test::TempDir dir;
  FileStorage s(dir.path());
  // 20 nested levels, one 10-byte file each.
  auto level = dir.path();
  for (int i = 0; i < 20; ++i) {
    level /= "d";
    std::filesystem::create_directories(level);
    std::ofstream(level / "f") << "0123456789";
  }
  std::ofstream(dir / "top") << "abc";
  auto all = storage::usage_walk(s, dir.path(), {}, 16);
  EXPECT_EQ(all, (storage::UsageTotal{3 + 15 * 10, 16}));
  auto without = storage::usage_walk(s, dir.path(), dir / "d", 16);
  EXPECT_EQ(without, (storage::UsageTotal{3, 1}));
  EXPECT_EQ(storage::usage_walk(s, dir.path(), {}, 0), storage::UsageTotal{});
  EXPECT_EQ(storage::usage_walk(s, dir / "missing", {}, 16), storage::UsageTotal{});
}

TEST(DownloadDir, ASetThatCannotCreateKeepsThePreviousOne) {
  test::SessionFixture f;
  auto s = f.open();
  EXPECT_TRUE(s->settings().set_download_dir(f.dir / "dl", 1));
  std::ofstream(f.dir / "file") << "x";
  auto r = s->settings().set_download_dir(f.dir / "file" / "sub", 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  EXPECT_TRUE(r.error().message().starts_with("create download dir: ")) << r.error().message();
  EXPECT_EQ(s->settings().download_dir(), std::make_pair(f.dir / "dl", std::uint8_t{1}));
}

// ---- the account link ---------------------------------------------------------------

TEST(LinkState, ReadsByItsRulesAndWritesItsTenKeysInOrder) {
  struct Case {
    std::string text;
    bool reads;
  };
  const Case cases[] = {
      {"{}", false},
      {R"({"registered":true,"account_id":"a","roster_version":-1})", true},
      {R"({"registered":true,"registered":false,"account_id":"a","roster_version":1})", false},
      {R"({"registered":true,"account_id":"a","roster_version":1,"profile":{"fields":{"f":{"value":"v","rev":-1}}}})",
       false},
      {R"({"registered":true,"account_id":"a","roster_version":1,"extra":{"x":1}})", true},
  };
  for (const auto& c : cases) EXPECT_EQ(record::read<LinkState>(c.text).has_value(), c.reads) << c.text;

  auto link = record::read<LinkState>(
      R"({"registered":true,"account_id":"a","roster_version":-1,"profile":{"dirty":["b","a","b"],)"
      R"("fields":{"profile.username":{"value":"v","rev":3,"writer":"w"}}}})");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->roster_version, -1);
  EXPECT_EQ(record::write(*link),
            R"({"registered":true,"account_id":"a","roster_version":-1,"handles":[],"primary":null,"username":"",)"
            R"("avatar":"","profile":{"fields":{"profile.username":{"value":"v","rev":3}},"dirty":["a","b"]},)"
            R"("revoked_device_ids":[],"revoked":false})");
}

TEST(LinkState, AFailedSaveEmptiesTheMemoSoTheOldFileIsReadAgain) {
  test::TempDir dir;
  FileStorage s(dir.path());
  LinkMemo memo("link memo lock");
  LinkState a;
  a.account_id = "first";
  ASSERT_TRUE(account_link::save_link_state(s, memo, a));
  EXPECT_EQ(account_link::load_link_state(s, memo).account_id, "first");
  std::filesystem::remove(dir / "server_link.json");
  std::filesystem::create_directories(dir / "server_link.json" / "x");
  LinkState b;
  b.account_id = "second";
  auto r = account_link::save_link_state(s, memo, b);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("write link state: "));
  EXPECT_FALSE(memo.lock()->has_value());
}

TEST(ProfileFields, TheMergeRule) {
  ProfileFields p;
  const std::int64_t now = 1'000'000;
  EXPECT_TRUE(p.merge_field("profile.username", "a", 10, now));
  EXPECT_FALSE(p.merge_field("profile.username", "a", 10, now));   // equal value at an equal revision
  EXPECT_TRUE(p.merge_field("profile.username", "b", 10, now));    // greater value wins a tie
  EXPECT_FALSE(p.merge_field("profile.username", "ab", 10, now));  // "ab" < "b"
  EXPECT_FALSE(p.merge_field("profile.username", "z", 9, now));
  EXPECT_TRUE(p.merge_field("profile.avatar", "x", now + 172'800, now));
  EXPECT_FALSE(p.merge_field("profile.emails", "[]", now + 172'801, now));
  for (const char* ok : {"device.a.os", "device.a-b_C9.display_name", "device.x.avatar", "device.x.device_type"})
    EXPECT_TRUE(is_profile_field_name(ok)) << ok;
  for (std::string bad : {"device..os", "device.a.b.os", "device.a.color", "profile.other", "device.a"})
    EXPECT_FALSE(is_profile_field_name(bad)) << bad;
  EXPECT_FALSE(is_profile_field_name("device." + std::string(129, 'a') + ".os"));
  EXPECT_TRUE(is_profile_field_name("device." + std::string(128, 'a') + ".os"));
  EXPECT_EQ(p.dirty, (std::set<std::string>{"profile.avatar", "profile.username"}));
}

TEST(ProfileFields, AFullMapEvictsTheOldestDeviceField) {
  ProfileFields p;
  for (int i = 0; i < 1031; ++i) ASSERT_TRUE(p.merge_field(fmt::format("device.d{:04}.os", i), "v", 100 + i, 0));
  ASSERT_TRUE(p.merge_field("profile.username", "u", 5, 0));
  ASSERT_EQ(p.fields.size(), 1032u);
  EXPECT_TRUE(p.merge_field("device.new.os", "v", 1, 0));
  EXPECT_EQ(p.fields.size(), 1032u);
  EXPECT_FALSE(p.fields.contains("device.d0000.os"));
  EXPECT_FALSE(p.dirty.contains("device.d0000.os"));

  ProfileFields only;
  for (int i = 0; i < 1032; ++i) only.fields[fmt::format("profile.username{}", i)] = {"v", 1};
  EXPECT_FALSE(only.merge_field("profile.username", "u", 1, 0));  // nothing to evict
}

TEST(LinkState, DerivedFieldsFollowTheProfile) {
  LinkState l;
  l.handles = {"a@x"};
  l.primary = "a@x";
  l.profile.fields["profile.emails"] = {R"( ["b@x","c@x"] )", 1};
  l.profile.fields["profile.username"] = {"name", 1};
  l.refresh_from_profile();
  EXPECT_EQ(l.handles, (std::vector<std::string>{"b@x", "c@x"}));
  EXPECT_FALSE(l.primary);
  EXPECT_EQ(l.username, "name");
  l.profile.fields["profile.emails"] = {"[1]", 2};
  l.refresh_from_profile();
  EXPECT_EQ(l.handles.size(), 2u);
}

}  // namespace
}  // namespace pn

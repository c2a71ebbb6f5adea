/*
 * Checks, on real files in a temporary directory, which permissions private files and directories
 * end up with and how an atomic write replaces its target or fails. The tests first lay down paths
 * with wide modes or old contents, call the function under test, then read the mode back with
 * mode_of and the contents with slurp. Each test makes its own TempDir, so none depends on what
 * another left.
 */
#include "platform/fs/private_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace pn {
namespace {

// lstat describes a symlink itself, not what it points to. The 0xFFFF returned on failure has bits
// above 07777, so an unreadable path can never match an expected mode.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return 0xFFFF;
  return st.st_mode & 07777;
}

std::string slurp(const std::filesystem::path& p) { return fs_util::read_file(p).value(); }

// The span borrows the characters, so they must outlive it; the string literals passed here do.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(PrivateFile, CreatedOwnerOnlyAndLeftoverReplaced) {
  test::TempDir dir;
  const auto p = dir / "secret";
  {
    std::ofstream(p) << "stale contents";
  }
  ::chmod(p.c_str(), 0644);
  // The leftover is 0644 at this point. Opening it with truncation would keep that mode, because a
  // creation mode applies only to a file that is newly made.
  auto f = fs_util::create_private_file(p);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(mode_of(p), 0600u);
  EXPECT_EQ(slurp(p), "");  // a fresh file, not the old one truncated
  // These calls return something that tests true on failure, so ASSERT_FALSE asserts success.
  ASSERT_FALSE(f->write_all(bytes_of("new")));
  ASSERT_FALSE(f->close());
  EXPECT_EQ(slurp(p), "new");
}

TEST(PrivateFile, DirectoriesCreatedOwnerOnly) {
  test::TempDir dir;
  const auto deep = dir / "a" / "b" / "c";
  ASSERT_FALSE(fs_util::create_private_directories(deep));
  // The topmost new directory is checked as well as the deepest, so a parent left wider than 0700
  // is noticed.
  EXPECT_EQ(mode_of(dir / "a"), 0700u);
  EXPECT_EQ(mode_of(deep), 0700u);
  EXPECT_FALSE(fs_util::create_private_directories(deep));  // existing is fine
  std::ofstream(dir / "file") << "x";
  EXPECT_TRUE(fs_util::create_private_directories(dir / "file"));
}

TEST(PrivateFile, RestrictNarrowsFilesAndDirectoriesButNotSymlinks) {
  test::TempDir dir;
  std::ofstream(dir / "f") << "x";
  ::chmod((dir / "f").c_str(), 0664);
  std::filesystem::create_directory(dir / "d");
  ::chmod((dir / "d").c_str(), 0755);
  std::ofstream(dir / "target") << "y";
  ::chmod((dir / "target").c_str(), 0644);
  std::filesystem::create_symlink(dir / "target", dir / "link");

  fs_acl::restrict_to_user_and_system(dir / "f");
  fs_acl::restrict_to_user_and_system(dir / "d");
  // chmod follows symlinks, so a restriction applied through the link would turn the target's 0644
  // into 0600.
  fs_acl::restrict_to_user_and_system(dir / "link");
  fs_acl::restrict_to_user_and_system(dir / "missing");  // silently nothing
  EXPECT_EQ(mode_of(dir / "f"), 0600u);
  EXPECT_EQ(mode_of(dir / "d"), 0700u);
  EXPECT_EQ(mode_of(dir / "target"), 0644u);
}

TEST(PrivateFile, WriteAtomicReplacesAndCleansUpOnFailure) {
  test::TempDir dir;
  ASSERT_TRUE(fs::write_atomic(dir.path(), "store.bin", bytes_of("one")).has_value());
  ASSERT_TRUE(fs::write_atomic(dir.path(), "store.bin", bytes_of("two")).has_value());
  EXPECT_EQ(slurp(dir / "store.bin"), "two");
  EXPECT_EQ(mode_of(dir / "store.bin"), 0600u);

  // A rename over a non-empty directory fails: the target and the directory
  // stay as they were, and no temporary file is left behind.
  std::filesystem::create_directories(dir / "busy" / "inner");
  auto r = fs::write_atomic(dir.path(), "busy", bytes_of("x"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Keystore);
  EXPECT_TRUE(r.error().message().starts_with("rename: ")) << r.error().message();
  // The temporary file cannot be created in a missing directory.
  auto w = fs::write_atomic(dir / "nowhere", "x.bin", bytes_of("x"));
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(w.error().message().starts_with("write temp: ")) << w.error().message();

  // Two entries remain: store.bin and busy. The iterator does not descend, so inner is not
  // counted, but it does list names that start with a dot, as temporary names do.
  std::size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    ++entries;
    EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos) << e.path();
  }
  EXPECT_EQ(entries, 2u);
}

TEST(PrivateFile, TempNameFollowsThePattern) {
  const auto name = fs::atomic_temp_name("keystore.bin");
  const std::string prefix = ".keystore.bin.tmp." + std::to_string(::getpid()) + ".";
  ASSERT_TRUE(name.starts_with(prefix)) << name;
  // The last part is a fraction of a second in nanoseconds, in steps of 100: 123456700 would pass,
  // 123456789 would not.
  const auto nanos = std::stoll(name.substr(prefix.size()));
  EXPECT_EQ(nanos % 100, 0);
  EXPECT_LT(nanos, 1'000'000'000);
}

}  // namespace
}  // namespace pn

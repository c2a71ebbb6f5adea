#include "platform/fs/dir_lock.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace pn::fs_util {
namespace {

namespace fs = std::filesystem;

// Whether another process can take the lock at once (util-linux flock).
bool free_for_another_process(const fs::path& dir) {
  const std::string cmd = "flock -n '" + (dir / kDirLockName).string() + "' true";
  return std::system(cmd.c_str()) == 0;
}

TEST(DirLock, OneHolderAtATimeAcrossOpensAndProcesses) {
  pn::test::TempDir t;
  {
    auto first = DirLock::try_acquire(t.path());
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_TRUE(first->held());
    // A second open in this very process is refused too: the lock is the open file's.
    auto second = DirLock::try_acquire(t.path());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), ErrorKind::Io);
    EXPECT_EQ(second.error().message(), "the data folder " + t.path().string() + " is in use by another pellun");
    EXPECT_FALSE(free_for_another_process(t.path()));
    // Moving the holder keeps the lock.
    DirLock moved = std::move(*first);
    EXPECT_TRUE(moved.held());
    EXPECT_FALSE(DirLock::try_acquire(t.path()));
  }
  EXPECT_TRUE(free_for_another_process(t.path())) << "dropping the holder releases the folder";
  EXPECT_TRUE(DirLock::try_acquire(t.path()));
  EXPECT_EQ(fs::status(t / kDirLockName).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(DirLock, ALinkWhereTheLockFileGoesIsNotFollowed) {
  pn::test::TempDir t;
  fs::create_directory(t / "elsewhere");
  fs::create_symlink(t / "elsewhere" / "target", t / kDirLockName);
  auto lock = DirLock::try_acquire(t.path());
  ASSERT_FALSE(lock);
  EXPECT_TRUE(lock.error().message().starts_with("lock the data folder: open ")) << lock.error().message();
  EXPECT_FALSE(fs::exists(t / "elsewhere" / "target"));
}

}  // namespace
}  // namespace pn::fs_util

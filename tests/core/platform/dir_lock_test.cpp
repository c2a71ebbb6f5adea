#include "platform/fs/dir_lock.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <utility>
#include <vector>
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

TEST(DirLock, TheLockFileNamesItsHolderAndTheNextHolderReadsWhoHeldItBefore) {
  pn::test::TempDir t;
  {
    auto first = DirLock::try_acquire(t.path());
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->previous_holder()) << "a fresh folder had no holder";
  }
  {
    // Our own id from the last holder in this process names nobody else.
    auto again = DirLock::try_acquire(t.path());
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->previous_holder());
  }
  // A holder killed before it let go (its id stays in the file).
  for (const auto& [text, want] : std::vector<std::pair<std::string, std::optional<long>>>{
           {"4242\n", 4242}, {"77", 77}, {"", std::nullopt}, {"junk\n", std::nullopt}, {"-5\n", std::nullopt},
           {"99999999999999999999\n", std::nullopt}}) {
    {
      std::ofstream out(t / kDirLockName, std::ios::trunc);
      out << text;
    }
    auto next = DirLock::try_acquire(t.path());
    ASSERT_TRUE(next);
    EXPECT_EQ(next->previous_holder(), want) << text;
    std::ifstream in(t / kDirLockName);
    std::string written;
    std::getline(in, written);
    EXPECT_EQ(written, std::to_string(::getpid()));
  }
}

}  // namespace
}  // namespace pn::fs_util

/*
 * Checks which leftover scratch folders are deleted, judged by the process id in their names. Real
 * processes supply the ids: this one, its parent and a child that has ended.
 */
#include "platform/posix/scratch.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/clock/clock.hpp"
#include "support/temp_dir.hpp"

namespace pn::platform::posix {
namespace {

namespace fs = std::filesystem;

// The id of a process that has ended (and was reaped).
long ended_pid() {
  // The child leaves through _exit, so it runs none of the exit handlers copied from the test. It
  // must be reaped, since an unreaped child still holds its id and looks alive.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

// The file sits one level down, so deleting the folder has to be recursive.
fs::path made(const fs::path& root, const std::string& name) {
  fs::create_directories(root / name / "inner");
  std::ofstream(root / name / "inner" / "partial") << "x";
  return root / name;
}

TEST(ScratchDirs, APartialFolderOfAProcessThatEndedGoesAtOnceAndARunningOnesStays) {
  pn::test::TempDir t;
  ManualClock clock;
  const long dead = ended_pid();
  // The parent serves as a process that is running but is not this one.
  const long parent = ::getppid();
  const auto own = made(t.path(), "pn-dataplane-" + std::to_string(::getpid()) + "-00112233aabbccdd");
  const auto killed = made(t.path(), "pn-dataplane-" + std::to_string(dead) + "-00112233aabbccdd");
  const auto running = made(t.path(), "pn-dataplane-" + std::to_string(parent) + "-00112233aabbccdd");
  const auto unnamed = made(t.path(), "pn-dataplane-x");
  // Only the dead child's folder counts. The name without an id is kept, as nothing shows whose it
  // is.
  EXPECT_EQ(reclaim_scratch_dirs(t.path(), clock, ::getpid()), 1u);
  EXPECT_TRUE(fs::exists(own));
  EXPECT_FALSE(fs::exists(killed));
  EXPECT_TRUE(fs::exists(running));
  EXPECT_TRUE(fs::exists(unnamed));
  // The data folder's previous holder has ended, whoever runs under its id now.
  const std::vector<long> ended{parent};
  // Listing the parent as ended overrides the fact that it is still running.
  EXPECT_EQ(reclaim_scratch_dirs(t.path(), clock, ::getpid(), ended), 1u);
  EXPECT_FALSE(fs::exists(running));
  EXPECT_TRUE(fs::exists(own));
}

TEST(ScratchDirs, TheProcessIdOfAName) {
  EXPECT_EQ(scratch_dir_pid("pn-dataplane-123-abcd"), 123);
  // An id needs a dash and more text after it, so a name that stops at the number gives none.
  EXPECT_EQ(scratch_dir_pid("pn-dataplane-123"), std::nullopt);
  EXPECT_EQ(scratch_dir_pid("pn-dataplane--abcd"), std::nullopt);
  EXPECT_EQ(scratch_dir_pid("pn-dataplane-0-abcd"), std::nullopt);
  EXPECT_EQ(scratch_dir_pid("other-123-abcd"), std::nullopt);
}

}  // namespace
}  // namespace pn::platform::posix

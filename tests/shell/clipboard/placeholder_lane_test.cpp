// The placeholder lane on a real FUSE mount, read by ordinary programs (cat,
// sha256sum, dd) while the clip's bytes are still arriving.
#include "shell/clipboard/placeholder_lane.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <cstdio>
#include <mutex>
#include <random>
#include <thread>

#include "platform/clock/clock.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace pn::desktop::clipboard {
namespace {

using namespace std::chrono_literals;
using promise_plan::AnnouncedFile;

// A clip whose one file arrives as the test feeds it; reads wait for bytes.
class FedSource final : public ClipSource {
 public:
  explicit FedSource(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::vector<AnnouncedFile> files;

  pn::Result<std::vector<AnnouncedFile>> file_list(std::string_view) override { return files; }
  pn::Status clipboard_fetch(std::string_view) override {
    std::lock_guard lock(mutex_);
    ++fetches_;
    return {};
  }
  pn::Result<std::size_t> read_at(std::string_view, std::string_view, std::uint64_t offset,
                                  std::span<std::uint8_t> buf) override {
    std::unique_lock lock(mutex_);
    const auto ready = [&] { return closed_ || offset < fed_ || fed_ == bytes_.size(); };
    bool came = true;
    if (!ready()) {
      // Only a reader that has to wait counts as waiting.
      ++waiting_;
      waiting_at_ = std::max(waiting_at_, offset);
      cv_.notify_all();
      came = cv_.wait_for(lock, 60s, ready);
      --waiting_;
    }
    if (!came || (closed_ && offset >= fed_)) return std::unexpected(PnError::io("clipboard clip stalled: no bytes arrived in time"));
    if (offset >= fed_) return 0;
    const std::size_t n = std::min<std::size_t>(buf.size(), fed_ - offset);
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), n, buf.begin());
    return n;
  }

  void feed(std::size_t upto) {
    std::lock_guard lock(mutex_);
    fed_ = std::min(upto, bytes_.size());
    cv_.notify_all();
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    cv_.notify_all();
  }
  // Whether a reader waits for bytes at `offset` or later, not fed yet.
  bool reader_waiting(std::uint64_t offset = 0) {
    std::lock_guard lock(mutex_);
    return waiting_ > 0 && waiting_at_ >= offset;
  }
  int fetches() {
    std::lock_guard lock(mutex_);
    return fetches_;
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t fed_ = 0;
  bool closed_ = false;
  int waiting_ = 0;
  std::uint64_t waiting_at_ = 0;
  int fetches_ = 0;
};

class Recorder final : public ClipFailureReporter {
 public:
  void report(std::string_view code) override {
    std::lock_guard lock(mutex);
    codes.emplace_back(code);
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return codes;
  }
  std::mutex mutex;
  std::vector<std::string> codes;
};

struct Ran {
  int status = -1;
  std::string out;
};

// Runs a program with its arguments; its output with standard error.
Ran run(const std::vector<std::string>& args) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  Ran result;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) result.out.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  if (rc != 0) return result;
  ::waitpid(pid, &result.status, 0);
  return result;
}

std::string sha256_hex(const std::vector<std::uint8_t>& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(bytes.data(), bytes.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : digest) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::mt19937 gen(96);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  return out;
}

class ProgressLog {
 public:
  ProgressLog() {
    set_paste_progress_sink(std::make_shared<ProgressSink>([this](const PasteProgress& p) {
      std::lock_guard lock(mutex_);
      records_.push_back(p);
    }));
  }
  ~ProgressLog() { set_paste_progress_sink(nullptr); }
  std::vector<PasteProgress> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }
  bool has(std::string_view phase, std::optional<std::string> error = {}) {
    for (const auto& r : records())
      if (r.phase == phase && r.error == error) return true;
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<PasteProgress> records_;
};

bool fuse_usable() { return ::access("/dev/fuse", R_OK | W_OK) == 0; }

class PlaceholderLaneTest : public ::testing::Test {
 protected:
  static constexpr std::size_t kSize = 3 * 1024 * 1024;

  void SetUp() override {
    if (!fuse_usable()) GTEST_SKIP() << "no usable /dev/fuse on this machine: the placeholder lane cannot mount";
    deps.clock = clock;
    deps.focus_allows = [this] { return focused.load(); };
    deps.clip_blocked = [this](std::string_view clip_id) { blocked_for.push_back(std::string(clip_id)); };
    deps.evict_delay = 0ms;
    lane = PlaceholderLane::make(dir / "Clipboard", deps);
    ASSERT_TRUE(lane);
    source->files = {{"report.bin", kSize}};
  }
  void TearDown() override {
    if (source) source->close();
    lane.reset();
  }

  std::string mount_clip() {
    auto mounted = lane->offer(source, "clip-1");
    EXPECT_TRUE(mounted);
    return mounted ? mounted->paths.front() : std::string();
  }

  pn::test::TempDir dir;
  std::shared_ptr<pn::ManualClock> clock = std::make_shared<pn::ManualClock>();
  std::atomic<bool> focused{true};
  std::vector<std::string> blocked_for;
  HydrationDeps deps;
  std::vector<std::uint8_t> bytes = random_bytes(kSize);
  std::shared_ptr<FedSource> source = std::make_shared<FedSource>(bytes);
  std::shared_ptr<PlaceholderLane> lane;
};

TEST_F(PlaceholderLaneTest, APasteReadsTheBytesAsTheyArriveOnlyAfterTheScannerWindow) {
  ProgressLog progress;
  pn::test::LogCapture log;
  const std::string path = mount_clip();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(static_cast<std::size_t>(st.st_size), kSize);
  EXPECT_EQ(st.st_mode & 0777, 0400u);
  EXPECT_EQ(st.st_uid, ::getuid());

  // 1 s after the offer: a scanner, refused without a notice.
  clock->advance(1000ms);
  const Ran early = run({"cat", path});
  EXPECT_NE(early.status, 0);
  EXPECT_NE(early.out.find("Permission denied"), std::string::npos) << early.out;
  EXPECT_TRUE(blocked_for.empty());
  EXPECT_EQ(source->fetches(), 0);
  EXPECT_EQ(lane->hydrations().running(), 0u);

  // At 1.6 s with the focus rule holding the copy starts before the last
  // byte came and ends with the source's bytes.
  clock->advance(600ms);
  source->feed(64 * 1024);
  Ran hashed;
  std::thread reader([&] { hashed = run({"sha256sum", path}); });
  ASSERT_TRUE(pn::test::eventually([&] { return progress.has("started"); }, 60s));
  EXPECT_FALSE(progress.has("done"));
  for (std::size_t fed = 64 * 1024; fed <= kSize; fed += 256 * 1024) {
    source->feed(fed);
    std::this_thread::sleep_for(5ms);
  }
  source->feed(kSize);
  reader.join();
  EXPECT_EQ(WEXITSTATUS(hashed.status), 0) << hashed.out;
  EXPECT_EQ(hashed.out.substr(0, 64), sha256_hex(bytes));
  EXPECT_EQ(source->fetches(), 1);
  ASSERT_TRUE(pn::test::eventually([&] { return progress.has("done"); }, 60s));
  const auto records = progress.records();
  EXPECT_EQ(records.front().phase, "started");
  EXPECT_EQ(records.front().item_id, "clip-1");
  EXPECT_EQ(records.front().name, "report.bin");
  EXPECT_EQ(records.back().phase, "done");
  EXPECT_EQ(records.back().bytes, kSize);
  EXPECT_TRUE(pn::test::eventually([&] { return lane->hydrations().running() == 0; }, 60s));
  // The finished copy's pages are dropped, so the next paste streams again.
  const std::string identity = std::filesystem::path(path).parent_path().filename().string() + "-0";
  EXPECT_TRUE(pn::test::eventually(
      [&] { return !log.with_message("cfapi: " + identity + " dehydrated; the next paste re-streams").empty(); },
      60s));
}

TEST_F(PlaceholderLaneTest, WithoutFocusAReadIsRefusedAndTheHeldClipToldAtMostEveryTwoSeconds) {
  const std::string path = mount_clip();
  focused = false;
  clock->advance(3000ms);
  EXPECT_NE(run({"cat", path}).status, 0);
  clock->advance(1000ms);
  EXPECT_NE(run({"cat", path}).status, 0);
  EXPECT_EQ(blocked_for, std::vector<std::string>{"clip-1"});
  clock->advance(1000ms);
  EXPECT_NE(::open(path.c_str(), O_RDONLY), 0);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(blocked_for, (std::vector<std::string>{"clip-1", "clip-1"}));
  EXPECT_EQ(source->fetches(), 0);
}

TEST_F(PlaceholderLaneTest, AtMostThirtyTwoOpensAreServed) {
  const std::string path = mount_clip();
  clock->advance(1600ms);
  std::vector<int> fds;
  for (int i = 0; i < 32; ++i) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << i << ": " << std::strerror(errno);
    fds.push_back(fd);
  }
  EXPECT_EQ(lane->hydrations().running(), 32u);
  EXPECT_EQ(::open(path.c_str(), O_RDONLY), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(lane->hydrations().running(), 32u);
  // Writing is never allowed.
  EXPECT_EQ(::open(path.c_str(), O_RDWR), -1);
  for (int fd : fds) ::close(fd);
  EXPECT_TRUE(pn::test::eventually([&] { return lane->hydrations().running() == 0; }, 60s));
  const int again = ::open(path.c_str(), O_RDONLY);
  EXPECT_GE(again, 0);
  ::close(again);
}

TEST_F(PlaceholderLaneTest, InterruptingABlockedReadCancelsTheCopy) {
  ProgressLog progress;
  const std::string path = mount_clip();
  clock->advance(1600ms);
  source->feed(1024 * 1024);
  std::vector<std::string> args{"dd", "if=" + path, "of=/dev/null", "bs=1M", "iflag=direct"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawnp(&pid, "dd", nullptr, nullptr, argv.data(), environ), 0);
  // dd waits in its second megabyte, which has not come.
  ASSERT_TRUE(pn::test::eventually([&] { return progress.has("started") && source->reader_waiting(1024 * 1024); }, 60s));
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(pn::test::eventually([&] { return progress.has("failed", "the copy was cancelled"); }, 60s));
  EXPECT_FALSE(progress.has("done"));
  EXPECT_TRUE(pn::test::eventually([&] { return lane->hydrations().running() == 0; }, 60s));
}

TEST_F(PlaceholderLaneTest, ClosingBeforeTheEndCancelsTheCopy) {
  ProgressLog progress;
  const std::string path = mount_clip();
  clock->advance(1600ms);
  source->feed(kSize);
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECT);
  ASSERT_GE(fd, 0);
  std::vector<std::uint8_t> buf(4096);
  EXPECT_EQ(::pread(fd, buf.data(), buf.size(), 0), 4096);
  ::close(fd);
  ASSERT_TRUE(pn::test::eventually([&] { return progress.has("failed", "the copy was cancelled"); }, 60s));
}

TEST_F(PlaceholderLaneTest, NewerMountsSweepOlderOnes) {
  const std::string first = mount_clip();
  source->files = {{"other.txt", 5}};
  auto second = lane->offer(source, "clip-2");
  ASSERT_TRUE(second);
  struct stat st {};
  EXPECT_EQ(::stat(second->paths.front().c_str(), &st), 0);
  EXPECT_NE(::stat(first.c_str(), &st), 0);
  EXPECT_EQ(lane->fs().folders(), std::vector<std::string>{second->mount_id});
  // What a directory listing sees, and a tree that takes no writes.
  std::vector<std::string> listed;
  for (const auto& e : std::filesystem::directory_iterator(dir / "Clipboard"))
    listed.push_back(e.path().filename().string());
  EXPECT_EQ(listed, std::vector<std::string>{second->mount_id});
  listed.clear();
  for (const auto& e : std::filesystem::directory_iterator(dir / "Clipboard" / second->mount_id))
    listed.push_back(e.path().filename().string());
  EXPECT_EQ(listed, std::vector<std::string>{"other.txt"});
  EXPECT_NE(::mkdir((dir / "Clipboard" / "x").c_str(), 0700), 0);
  EXPECT_EQ(errno, EROFS);
  EXPECT_EQ(::open((dir / "Clipboard" / second->mount_id / "new.txt").c_str(), O_WRONLY | O_CREAT, 0600), -1);
  EXPECT_EQ(errno, EROFS);
  const int folder_fd = ::open((dir / "Clipboard" / second->mount_id).c_str(), O_RDONLY | O_DIRECTORY);
  EXPECT_GE(folder_fd, 0);
  ::close(folder_fd);
  // A folder in the list has no place in the flat tree.
  source->files = {{"dir/x.txt", 5}};
  EXPECT_FALSE(lane->offer(source, "clip-3"));
}

TEST(PlaceholderLaneMount, AKilledProcesssMountIsReplaced) {
  if (!fuse_usable()) GTEST_SKIP() << "no usable /dev/fuse on this machine: the placeholder lane cannot mount";
  pn::test::TempDir dir;
  const auto folder = dir / "Clipboard";
  HydrationDeps deps;
  deps.clock = std::make_shared<pn::ManualClock>();
  deps.focus_allows = [] { return true; };
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto lane = PlaceholderLane::make(folder, deps);
    if (lane) ::raise(SIGKILL);
    ::_exit(3);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child could not mount";
  struct stat st {};
  EXPECT_NE(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(errno, ENOTCONN);

  auto lane = PlaceholderLane::make(folder, deps);
  ASSERT_TRUE(lane);
  EXPECT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(lane->fs().folders().empty());
}

TEST(PlaceholderLaneMount, TheLaneLivesInTheRuntimeFolderOrNowhere) {
  if (!fuse_usable()) GTEST_SKIP() << "no usable /dev/fuse on this machine: the placeholder lane cannot mount";
  pn::test::TempDir dir;
  const char* before = std::getenv("XDG_RUNTIME_DIR");
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  {
    ::unsetenv("XDG_RUNTIME_DIR");
    pn::test::LogCapture log;
    EXPECT_FALSE(make_placeholder_lane());
    EXPECT_EQ(log.with_message("cfapi: no $XDG_RUNTIME_DIR; clipboard pastes use the stream and eager lanes").size(),
              1u);
  }
  ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  {
    auto lane = make_placeholder_lane();
    ASSERT_TRUE(lane);
    EXPECT_EQ(lane->sync_root_path(), (dir / "pellun" / "Clipboard").string());
    struct stat st {};
    ASSERT_EQ(::stat((dir / "pellun").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((dir / "pellun" / "Clipboard").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  if (saved) {
    ::setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
}

}  // namespace
}  // namespace pn::desktop::clipboard

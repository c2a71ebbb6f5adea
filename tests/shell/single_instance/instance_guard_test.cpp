#include "shell/single_instance/instance_guard.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace pn::desktop {
namespace {

namespace fs = std::filesystem;

fs::path private_dir(const pn::test::TempDir& t) {
  fs::path d = t / "run";
  fs::create_directory(d);
  fs::permissions(d, fs::perms::owner_all, fs::perm_options::replace);
  return d;
}

struct Inbox {
  std::mutex m;
  std::condition_variable cv;
  std::vector<ForwardedLaunch> got;
  void push(ForwardedLaunch l) {
    std::lock_guard lock(m);
    got.push_back(std::move(l));
    cv.notify_all();
  }
  std::vector<ForwardedLaunch> wait_for(std::size_t n) {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return got.size() >= n; });
    return got;
  }
};

TEST(ForwardedLaunchWire, RoundTripsAndRefusesMalformedInput) {
  const ForwardedLaunch l{{"pellun", "pellun://s/Abc", std::string("a\0b", 3), ""}, "/home/u"};
  const std::string wire = encode_launch(l);
  auto back = decode_launch(wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, l);
  const std::vector<std::string> bad = {
      "", "PNSI0" + wire.substr(5), wire.substr(0, wire.size() - 1), wire + "x", "PNSI1\xff\xff\xff\xff",
      std::string(kMaxForwardedBytes + 1, 'P')};
  for (const std::string& b : bad) EXPECT_FALSE(decode_launch(b)) << b.size();
  ForwardedLaunch many;
  many.args.assign(kMaxForwardedArgs + 1, "");
  EXPECT_FALSE(decode_launch(encode_launch(many)));
}

TEST(InstanceGuard, ALaterLaunchHandsItsArgumentsToTheFirst) {
  pn::test::TempDir t;
  const fs::path dir = private_dir(t);
  auto first = acquire_instance(dir, {{"pellun"}, "/"});
  ASSERT_TRUE(first) << first.error().message();
  auto* guard = std::get_if<std::unique_ptr<InstanceGuard>>(&*first);
  ASSERT_NE(guard, nullptr);
  Inbox inbox;
  ASSERT_TRUE((*guard)->start([&](ForwardedLaunch l) { inbox.push(std::move(l)); }));

  struct stat st {};
  ASSERT_EQ(::lstat((*guard)->socket_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 077, 0u);

  for (int i = 0; i < 2; ++i) {
    const ForwardedLaunch later{{"pellun", "pellun://s/Code" + std::to_string(i)}, "/home/u"};
    auto second = acquire_instance(dir, later);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_TRUE(std::holds_alternative<Forwarded>(*second));
  }
  const auto got = inbox.wait_for(2);
  EXPECT_EQ(got[0].args[1], "pellun://s/Code0");
  EXPECT_EQ(got[1].args[1], "pellun://s/Code1");
  EXPECT_EQ(got[1].cwd, "/home/u");

  const fs::path sock = (*guard)->socket_path();
  first->emplace<Forwarded>();  // drops the guard
  EXPECT_FALSE(fs::exists(fs::symlink_status(sock)));
}

TEST(InstanceGuard, ASocketLeftByACrashedRunIsReplaced) {
  pn::test::TempDir t;
  const fs::path dir = private_dir(t);
  {
    // Bound, then closed without unlinking: nobody listens there any more.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string p = (dir / "com.pellun.app-sim.sock").string();
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  auto r = acquire_instance(dir, {{"pellun"}, "/"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<InstanceGuard>>(*r));
}

TEST(InstanceGuard, RefusesFoldersAndPathsThatAreNotOurs) {
  pn::test::TempDir t;
  const fs::path open_dir = t / "open";
  fs::create_directory(open_dir);
  fs::permissions(open_dir, fs::perms::all, fs::perm_options::replace);
  EXPECT_FALSE(acquire_instance(open_dir, {{"pellun"}, "/"}));
  EXPECT_FALSE(acquire_instance(t / "missing", {{"pellun"}, "/"}));
  fs::create_directory_symlink(private_dir(t), t / "link");
  EXPECT_FALSE(acquire_instance(t / "link", {{"pellun"}, "/"})) << "a link to a folder is not the folder";

  // A regular file where the socket goes is left alone, not deleted.
  const fs::path dir = private_dir(t);
  std::ofstream(dir / "com.pellun.app-sim.sock") << "keep";
  auto r = acquire_instance(dir, {{"pellun"}, "/"});
  EXPECT_FALSE(r);
  EXPECT_TRUE(fs::is_regular_file(dir / "com.pellun.app-sim.sock"));
}

TEST(InstanceGuard, AnOversizedLaunchIsDroppedAndTheGuardKeepsServing) {
  pn::test::TempDir t;
  const fs::path dir = private_dir(t);
  auto first = acquire_instance(dir, {{"pellun"}, "/"});
  ASSERT_TRUE(first);
  auto& guard = std::get<std::unique_ptr<InstanceGuard>>(*first);
  Inbox inbox;
  ASSERT_TRUE(guard->start([&](ForwardedLaunch l) { inbox.push(std::move(l)); }));
  auto huge = acquire_instance(dir, {{std::string(kMaxForwardedBytes, 'x')}, "/"});
  EXPECT_FALSE(huge) << "no acknowledgement for a launch over the bound";
  auto ok = acquire_instance(dir, {{"pellun", "after"}, "/"});
  ASSERT_TRUE(ok) << ok.error().message();
  const auto got = inbox.wait_for(1);
  EXPECT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].args.back(), "after");
}

TEST(InstanceDir, UsesThePrivateRuntimeFolderElseCreatesTheFallback) {
  pn::test::TempDir t;
  const fs::path run = private_dir(t);
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  const std::string keep = saved ? saved : "";
  ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  EXPECT_EQ(instance_dir(t / "data").value(), run);
  fs::permissions(run, fs::perms::all, fs::perm_options::replace);
  auto fallback = instance_dir(t / "data" / "pellun");
  ASSERT_TRUE(fallback);
  EXPECT_EQ(*fallback, t / "data" / "pellun");
  EXPECT_EQ(fs::status(*fallback).permissions(), fs::perms::owner_all);
  if (saved) ::setenv("XDG_RUNTIME_DIR", keep.c_str(), 1); else ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace pn::desktop

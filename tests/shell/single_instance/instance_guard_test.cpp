/*
 * Runs the single-instance handshake over Unix sockets in temporary folders. The first
 * acquire_instance in a folder yields an InstanceGuard, whose start takes the callback for later
 * launches. A later call yields Forwarded once its launch was taken, or Unanswered when the
 * socket's owner did not take it; an unacceptable folder or path gives an error instead. Forwarded
 * launches land in an Inbox, where the test thread waits for them.
 */
#include "shell/single_instance/instance_guard.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace pn::desktop {
namespace {

namespace fs = std::filesystem;

// The mode is set explicitly because the one create_directory gives depends on the umask, and
// acquire_instance refuses a folder open to others. A folder that already exists is no error, so a
// second call within one test returns the same path.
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
  // Returns a copy made under the lock, after n launches or ten seconds, whichever comes first. A
  // launch that never arrives thus shows up as a wrong size in the caller and not as a hang. The
  // predicate also counts launches pushed before the wait began.
  std::vector<ForwardedLaunch> wait_for(std::size_t n) {
    std::unique_lock lock(m);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return got.size() >= n; });
    return got;
  }
};

TEST(ForwardedLaunchWire, RoundTripsAndRefusesMalformedInput) {
  // The length 3 keeps the NUL inside the string, which a plain literal would end after "a". With
  // the empty last argument, this means the wire form can't use a terminator or treat empty as
  // absent.
  const ForwardedLaunch l{{"pellun", "pellun://s/Abc", std::string("a\0b", 3), ""}, "/home/u"};
  const std::string wire = encode_launch(l);
  auto back = decode_launch(wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, l);
  // In order: nothing at all, a changed header, one byte too few, one byte too many, a header
  // followed by four 0xff bytes, and input one byte over the size limit. The extra byte matters
  // because the decoder has to use up its input exactly.
  const std::vector<std::string> bad = {
      "", "PNSI0" + wire.substr(5), wire.substr(0, wire.size() - 1), wire + "x", "PNSI1\xff\xff\xff\xff",
      std::string(kMaxForwardedBytes + 1, 'P')};
  for (const std::string& b : bad) EXPECT_FALSE(decode_launch(b)) << b.size();
  ForwardedLaunch many;
  // The number of arguments has a limit of its own, so one empty string too many is enough for a
  // refusal.
  many.args.assign(kMaxForwardedArgs + 1, "");
  EXPECT_FALSE(decode_launch(encode_launch(many)));
}

TEST(InstanceGuard, ALaterLaunchHandsItsArgumentsToTheFirst) {
  pn::test::TempDir t;
  const fs::path dir = private_dir(t);
  auto first = acquire_instance(dir, {{"pellun"}, "/"});
  ASSERT_TRUE(first) << first.error().message();
  // The variant sits inside a result that may be an error, so the result is checked before it is
  // dereferenced. get_if then gives null for the other alternatives, and the assertion stops the
  // test before the pointer is used.
  auto* guard = std::get_if<std::unique_ptr<InstanceGuard>>(&*first);
  ASSERT_NE(guard, nullptr);
  Inbox inbox;
  ASSERT_TRUE((*guard)->start([&](ForwardedLaunch l) { inbox.push(std::move(l)); }));

  struct stat st {};
  // lstat does not follow links, so a link to a socket would fail the S_ISSOCK check. The mask 077
  // selects the group and other bits, all of which must be clear.
  ASSERT_EQ(::lstat((*guard)->socket_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 077, 0u);

  // The second launch is sent after the first has been answered, which is why Code0 is expected
  // ahead of Code1 below.
  for (int i = 0; i < 2; ++i) {
    const ForwardedLaunch later{{"pellun", "pellun://s/Code" + std::to_string(i)}, "/home/u"};
    auto second = acquire_instance(dir, later);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_TRUE(std::holds_alternative<Forwarded>(*second));
  }
  const auto got = inbox.wait_for(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].args[1], "pellun://s/Code0");
  EXPECT_EQ(got[1].args[1], "pellun://s/Code1");
  EXPECT_EQ(got[1].cwd, "/home/u");

  // The path is copied first because emplace destroys the guard that owns it. symlink_status looks
  // at the entry itself, so even a dangling link left there would count as existing.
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
    // The name has to be the one the guard uses; under any other name the stale socket would not
    // be in its way and the test would prove nothing.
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
  // The link's target is a folder that would be accepted by itself, so the refusal can come from
  // nothing but the link.
  fs::create_directory_symlink(private_dir(t), t / "link");
  EXPECT_FALSE(acquire_instance(t / "link", {{"pellun"}, "/"})) << "a link to a folder is not the folder";

  // A regular file where the socket goes is left alone, not deleted.
  const fs::path dir = private_dir(t);
  std::ofstream(dir / "com.pellun.app-sim.sock") << "keep";
  auto r = acquire_instance(dir, {{"pellun"}, "/"});
  EXPECT_FALSE(r);
  EXPECT_TRUE(fs::is_regular_file(dir / "com.pellun.app-sim.sock"));
}

TEST(InstanceGuard, AnOversizedLaunchIsRefusedWithoutRunningAndTheGuardKeepsServing) {
  pn::test::TempDir t;
  const fs::path dir = private_dir(t);
  auto first = acquire_instance(dir, {{"pellun"}, "/"});
  ASSERT_TRUE(first);
  auto& guard = std::get<std::unique_ptr<InstanceGuard>>(*first);
  Inbox inbox;
  ASSERT_TRUE(guard->start([&](ForwardedLaunch l) { inbox.push(std::move(l)); }));
  // The argument alone fills the whole byte limit, so the working directory and the framing push
  // the launch over it. The outcome is Unanswered and not an error, which is why the result itself
  // still tests true.
  auto huge = acquire_instance(dir, {{std::string(kMaxForwardedBytes, 'x')}, "/"});
  ASSERT_TRUE(huge) << huge.error().message();
  const auto* refused = std::get_if<Unanswered>(&*huge);
  ASSERT_NE(refused, nullptr) << "a launch over the bound must not become an instance of its own";
  EXPECT_NE(refused->reason.find("65536-byte bound"), std::string::npos) << refused->reason;
  auto ok = acquire_instance(dir, {{"pellun", "after"}, "/"});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE(std::holds_alternative<Forwarded>(*ok));
  // The oversized launch was sent first, so finding "after" in the first and only entry shows that
  // it never reached the callback.
  const auto got = inbox.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].args.back(), "after");
}

// A socket at the instance path that someone else listens on.
struct FakeListener {
  int fd = -1;
  explicit FakeListener(const fs::path& dir) {
    fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string p = (dir / "com.pellun.app-sim.sock").string();
    ::unlink(p.c_str());
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    // EXPECT is used because the ASSERT macros return a void expression, which a constructor
    // cannot do.
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd, 8), 0);
  }
  // Closing leaves the socket file on disk. The unlink in the constructor clears it for the next
  // round of the loop, since bind fails on a path that exists.
  ~FakeListener() { ::close(fd); }
};

TEST(InstanceGuard, AListenerThatNeverAnswersMakesTheLaunchEndWithoutRunning) {
  pn::test::TempDir t;
  const fs::path dir = private_dir(t);
  // Silent both ways: never accepts, and accepts but never acknowledges.
  for (const bool accept_it : {false, true}) {
    // The kernel completes a connect as long as the backlog has room, so in the first round the
    // launcher is connected and just gets no answer.
    FakeListener silent(dir);
    const auto t0 = std::chrono::steady_clock::now();
    std::thread acceptor;
    int accepted = -1;
    if (accept_it) acceptor = std::thread([&] { accepted = ::accept(silent.fd, nullptr, nullptr); });
    auto r = acquire_instance(dir, {{"pellun", "pellun://s/Lost"}, "/"}, {.serve_ms = 50, .answer_ms = 300});
    // Joining before accepted is read avoids a data race. The accepted socket stays open until
    // acquire_instance has returned, because closing it earlier would show the launcher an end of
    // stream instead of silence.
    if (acceptor.joinable()) acceptor.join();
    if (accepted >= 0) ::close(accepted);
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(std::holds_alternative<Unanswered>(*r)) << "accepting: " << accept_it;
    // The lower bound, a little under the 300 ms answer time, shows that the launcher really
    // waited; the upper one shows that it gave up.
    EXPECT_GE(took, std::chrono::milliseconds(250));
    EXPECT_LT(took, std::chrono::seconds(5));
  }
}

TEST(InstanceGuard, SilentConnectionsHoldUpNobodyAndAFullGuardRefusesRatherThanTakesLate) {
  pn::test::TempDir t;
  const fs::path dir = private_dir(t);
  const InstanceTimes times{.serve_ms = 2000, .answer_ms = 3000};
  auto first = acquire_instance(dir, {{"pellun"}, "/"}, times);
  ASSERT_TRUE(first);
  auto& guard = std::get<std::unique_ptr<InstanceGuard>>(*first);
  Inbox inbox;
  ASSERT_TRUE(guard->start([&](ForwardedLaunch l) { inbox.push(std::move(l)); }));

  const auto connect_silently = [&] {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string p = guard->socket_path().string();
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  };
  // One silent connection: the next launch is still taken at once.
  std::vector<int> silent{connect_silently()};
  auto taken = acquire_instance(dir, {{"pellun", "one"}, "/"}, times);
  ASSERT_TRUE(taken);
  EXPECT_TRUE(std::holds_alternative<Forwarded>(*taken));
  const auto one = inbox.wait_for(1);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].args.back(), "one");

  // Every reader busy: a launch is refused at once, and never taken afterwards.
  // The reader of "one" may still hold its slot a moment after its answer, so
  // a silent connection the guard closed at once (refused) is replaced.
  while (silent.size() < static_cast<std::size_t>(kMaxLaunchesInFlight)) silent.push_back(connect_silently());
  for (int pass = 0; pass < 10; ++pass) {
    bool replaced = false;
    // Index 0 is skipped: it connected while the guard had free slots, so it is not one of those
    // that may have been turned away.
    for (std::size_t i = 1; i < silent.size(); ++i) {
      pollfd q{silent[i], POLLIN, 0};
      // This side has sent nothing, so a readable socket means that the guard has finished with
      // it. A timeout after 50 ms means it is still held.
      if (::poll(&q, 1, 50) == 1) {
        ::close(silent[i]);
        silent[i] = connect_silently();
        replaced = true;
      }
    }
    // A full pass without a replacement means the silent connections hold every slot. The limit of
    // ten passes keeps a guard that goes on refusing from blocking the test.
    if (!replaced) break;
  }
  auto refused = acquire_instance(dir, {{"pellun", "two"}, "/"}, times);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(std::holds_alternative<Unanswered>(*refused));

  // Past their deadline the silent ones are dropped: launches are taken again.
  for (int fd : silent) {
    // End of stream counts as readable, so poll returns 1 once the guard closes its end. Waiting
    // up to 5000 ms leaves ample room beyond the 2000 ms serve time.
    pollfd q{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&q, 1, 5000), 1) << "a silent connection is closed by its deadline";
    ::close(fd);
  }
  auto later = acquire_instance(dir, {{"pellun", "three"}, "/"}, times);
  ASSERT_TRUE(later);
  EXPECT_TRUE(std::holds_alternative<Forwarded>(*later));
  const auto got = inbox.wait_for(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].args.back(), "three") << "the refused launch was never taken";
}

TEST(InstanceDir, UsesThePrivateRuntimeFolderElseCreatesTheFallback) {
  pn::test::TempDir t;
  const fs::path run = private_dir(t);
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  // The value is copied because setenv may invalidate the pointer from getenv. Afterwards saved is
  // just tested for null, which tells an unset variable from an empty one when the environment is
  // restored.
  const std::string keep = saved ? saved : "";
  ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  EXPECT_EQ(instance_dir(t / "data").value(), run);
  // The same folder is now open to everyone and no longer qualifies, so the fallback is chosen
  // although the variable still names an existing folder.
  fs::permissions(run, fs::perms::all, fs::perm_options::replace);
  auto fallback = instance_dir(t / "data" / "pellun");
  ASSERT_TRUE(fallback);
  EXPECT_EQ(*fallback, t / "data" / "pellun");
  EXPECT_EQ(fs::status(*fallback).permissions(), fs::perms::owner_all);
  if (saved) ::setenv("XDG_RUNTIME_DIR", keep.c_str(), 1); else ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace pn::desktop

// The account-change service built alone over fakes of what it takes:
// nothing happens before its start or after its stop; the listeners are
// refreshed at once; the follow-up restarts discovery, has the link follow
// the identity's account, and only with an identity and a signalling URL
// registers and brings up the signalling client and the heartbeat, each step
// whatever the one before it did.
#include "session/account_change/account_change_service.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "identity/manager.hpp"
#include "platform/posix/file_storage.hpp"
#include "session/account/registration.hpp"
#include "session/account_server/account_follow.hpp"
#include "services/account_link/link_book.hpp"
#include "session/receive_drivers/accept_identity.hpp"
#include "session/signal/presence.hpp"
#include "support/identity_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace pn::account_change {
namespace {

// Every call the service makes, in order, from whichever thread.
struct Calls {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> seen;
  void add(std::string what) {
    {
      std::lock_guard lock(m);
      seen.push_back(std::move(what));
    }
    cv.notify_all();
  }
  std::vector<std::string> wait_for(std::size_t n) {
    std::unique_lock lock(m);
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return seen.size() >= n; });
    return seen;
  }
  std::vector<std::string> now() {
    std::lock_guard lock(m);
    return seen;
  }
};

struct FakeReceivers final : receive_drivers::AcceptIdentity {
  Calls& calls;
  explicit FakeReceivers(Calls& c) : calls(c) {}
  void refresh_accept_identity() override { calls.add("accept identity"); }
};
struct FakePresence final : Presence {
  Calls& calls;
  explicit FakePresence(Calls& c) : calls(c) {}
  Status ensure_signal_client() override {
    calls.add("signal client");
    return fail(ErrorKind::Transport, "no server");
  }
  Status start_heartbeat() override {
    calls.add("heartbeat");
    return {};
  }
  void stop_heartbeat() override {}
  void stop_signal_client() override {}
  void kick_signal_on_foreground() override {}
  void serve_roster_devices() override { calls.add("relay listeners"); }
};
struct FakeRegistration final : account::Registration {
  Calls& calls;
  explicit FakeRegistration(Calls& c) : calls(c) {}
  Result<LinkStatus> register_with_server() override {
    calls.add("register");
    return fail(ErrorKind::Transport, "refused");
  }
};
struct FakeFollow final : account_server::AccountFollow {
  Calls& calls;
  std::string account;
  explicit FakeFollow(Calls& c) : calls(c) {}
  Result<bool> follow_account(const std::string& account_id) override {
    account = account_id;
    calls.add("link follows");
    return fail(ErrorKind::Internal, "save failed");
  }
};
struct FakeAccountChangeServiceContext final : AccountChangeContext {
  Calls& calls;
  explicit FakeAccountChangeServiceContext(Calls& c) : calls(c) {}
  void restart_discovery() override { calls.add("discovery"); }
};

struct AccountChangeTest : ::testing::Test {
  test::TempDir dir;
  test::Device device = test::Device::open(dir / "data", dir / "config");
  Calls calls;
  std::shared_ptr<FakeFollow> follow_fake = std::make_shared<FakeFollow>(calls);
  std::shared_ptr<account_link::LinkBook> link = std::make_shared<account_link::LinkBook>(
      std::make_shared<platform::posix::FileStorage>(device.data_dir), device.clock);
  std::shared_ptr<AccountChangeService> service = std::make_shared<AccountChangeService>(AccountChangeParts{
      .identity = device.identity,
      .link = link,
      .accounts = follow_fake,
      .receivers = std::make_shared<FakeReceivers>(calls),
      .presence = std::make_shared<FakePresence>(calls),
      .registration = std::make_shared<FakeRegistration>(calls),
      .context = std::make_shared<FakeAccountChangeServiceContext>(calls),
  });
  // The follow-up thread holds the service for a step at a time: once only
  // the test holds it, the thread has no step left to run.
  void TearDown() override {
    for (int i = 0; i < 500 && service.use_count() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(service.use_count(), 1);
  }
  const std::vector<std::string> refresh{"accept identity", "relay listeners"};
  const std::vector<std::string> follow{"accept identity", "relay listeners", "discovery"};
  const std::vector<std::string> followed{"link follows", "accept identity", "relay listeners", "discovery"};
  const std::vector<std::string> whole{"link follows", "accept identity", "relay listeners", "discovery",
                                       "register",     "signal client",   "heartbeat"};
};

TEST_F(AccountChangeTest, NothingBeforeTheStartOrAfterTheStop) {
  device.join(test::seed_of(0x42).span());
  *link->cells.signal_url.lock() = "ws://127.0.0.1:9/ws";
  for (int round = 0; round < 2; ++round) {
    service->refresh_listeners();
    service->follow_up();
    service->follow_up_later();
    service->start();
    service->async_stop();
  }
  EXPECT_TRUE(calls.now().empty());
}

TEST_F(AccountChangeTest, TheFollowUpRegistersOnlyWithAnIdentityAndASignallingUrl) {
  service->start();
  service->refresh_listeners();
  EXPECT_EQ(calls.now(), refresh);
  calls.seen.clear();
  // Without an identity (and then without a URL) the follow-up ends with
  // discovery's restart; with one the link follows its account first, and a
  // failed save stops nothing.
  service->follow_up();
  EXPECT_EQ(calls.now(), follow);
  calls.seen.clear();
  device.join(test::seed_of(0x42).span());
  service->follow_up();
  EXPECT_EQ(calls.now(), followed);
  EXPECT_EQ(follow_fake->account, device.identity->account_id().value_or("none"));
  calls.seen.clear();
  // With both, a thread of its own runs every step though the first two fail.
  *link->cells.signal_url.lock() = "ws://127.0.0.1:9/ws";
  service->follow_up();
  EXPECT_EQ(calls.wait_for(whole.size()), whole);
}

TEST_F(AccountChangeTest, ALaterFollowUpRefreshesAtOnceAndRestartsFromAThreadOfItsOwn) {
  device.join(test::seed_of(0x42).span());
  *link->cells.signal_url.lock() = "ws://127.0.0.1:9/ws";
  service->start();
  service->follow_up_later();
  // The refresh ran before the call returned; the thread refreshes again before its restart.
  auto seen = calls.wait_for(refresh.size() + whole.size());
  ASSERT_GE(seen.size(), refresh.size());
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 2), refresh);
  EXPECT_EQ(std::vector<std::string>(seen.begin() + 2, seen.end()), whole);
}

}  // namespace
}  // namespace pn::account_change

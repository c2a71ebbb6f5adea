// The roster service alone, over a device made in a temporary directory: no
// store without an identity, the store opened once and kept, the snapshot
// and the names in roster order with this device first, a listener that
// hears the roster only between start and stop, and followers told of each
// change before the page's listener, for as long as they live.
#include "session/roster/roster_service.hpp"

#include <gtest/gtest.h>

#include "domain/crypto/cert_body.hpp"
#include "support/identity_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace pn::roster_service {
namespace {

struct Heard final : RosterListener {
  void on_roster_updated(std::vector<SignedCertBody> devices) override {
    if (log) log->push_back("page: roster");
    updates.push_back(std::move(devices));
  }
  void on_account_revoked(std::string account_id, std::string handle) override {
    if (log) log->push_back("page: revoked " + account_id + " " + handle);
  }
  std::vector<std::vector<SignedCertBody>> updates;
  std::vector<std::string>* log = nullptr;
};

struct Follower final : RosterFollower {
  Follower(std::string name, std::vector<std::string>& log) : name(std::move(name)), log(log) {}
  void roster_changed() override { log.push_back(name + ": roster"); }
  void account_revoked() override { log.push_back(name + ": revoked"); }
  std::string name;
  std::vector<std::string>& log;
};

class RosterAlone : public ::testing::Test {
 protected:
  void SetUp() override { device = test::Device::open(dir.path() / "data", dir.path() / "config", clock); }
  std::shared_ptr<RosterService> build() {
    return std::make_shared<RosterService>(device.identity, device.data_dir, nullptr);
  }

  test::TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'750'000'000'000);
  test::Device device;
};

TEST_F(RosterAlone, WithoutAnAccountThereIsNoStoreAndNoName) {
  auto roster = build();
  EXPECT_EQ(roster->store().error().kind(), ErrorKind::NoAccount);
  EXPECT_EQ(roster->snapshot().error().kind(), ErrorKind::NoAccount);
  EXPECT_TRUE(roster->cert_ids().empty());
  EXPECT_EQ(*roster->cache().lock(), nullptr);
}

TEST_F(RosterAlone, TheStoreIsOpenedOnceAndListsThisDeviceFirst) {
  device.join(test::seed_of(0x42).span(), "this desk");
  auto roster = build();
  auto store = roster->store();
  ASSERT_TRUE(store) << store.error().display();
  EXPECT_EQ(*roster->store(), *store);  // kept in its slot
  EXPECT_EQ(*roster->cache().lock(), *store);

  // Another device of the account: listed after this one, whatever its id.
  const auto laptop = test::Device::open(dir.path() / "laptop", dir.path() / "laptop-config", clock);
  const auto other = test::make_cert(test::seed_of(0x42).span(), laptop.device_pub(), "laptop");
  const auto added = (*store)->add_cert(other.body, other.sig, 1, 1'750'000'000);
  ASSERT_TRUE(added && *added);
  const auto ids = roster->cert_ids();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0], (std::pair<std::string, std::string>{device.device_id(), "this desk"}));
  EXPECT_EQ(ids[1], (std::pair<std::string, std::string>{laptop.device_id(), "laptop"}));
  ASSERT_EQ(roster->snapshot()->size(), 2u);
  EXPECT_EQ(roster->snapshot()->at(1), other);
}

TEST_F(RosterAlone, TheListenerHearsTheRosterOnlyWhileTheServiceRuns) {
  device.join(test::seed_of(0x42).span());
  auto roster = build();
  auto heard = std::make_shared<Heard>();
  roster->set_listener(heard);
  roster->notify_listener();
  EXPECT_TRUE(heard->updates.empty());
  roster->start();
  roster->notify_listener();
  ASSERT_EQ(heard->updates.size(), 1u);
  EXPECT_EQ(heard->updates[0], *roster->snapshot());
  roster->async_stop();
  roster->notify_listener();
  EXPECT_EQ(heard->updates.size(), 1u);
  EXPECT_EQ(roster->listener(), heard);
}

TEST_F(RosterAlone, FollowersHearEachChangeBeforeThePageAndOnlyWhileTheyLive) {
  device.join(test::seed_of(0x42).span());
  auto roster = build();
  std::vector<std::string> log;
  auto heard = std::make_shared<Heard>();
  heard->log = &log;
  roster->set_listener(heard);
  auto signal = std::make_shared<Follower>("signal", log);
  auto other = std::make_shared<Follower>("other", log);
  roster->follow(signal);
  roster->follow(other);

  // Before the start the followers hear of a change; the page does not.
  roster->roster_changed();
  EXPECT_EQ(log, (std::vector<std::string>{"signal: roster", "other: roster"}));

  roster->start();
  log.clear();
  roster->roster_changed();
  roster->account_revoked("acct", "ann");
  EXPECT_EQ(log, (std::vector<std::string>{"signal: roster", "other: roster", "page: roster", "signal: revoked",
                                           "other: revoked", "page: revoked acct ann"}));
  ASSERT_EQ(heard->updates.size(), 1u);
  EXPECT_EQ(heard->updates[0], *roster->snapshot());

  // A follower that is gone is not told, nor held.
  other.reset();
  log.clear();
  roster->roster_changed();
  EXPECT_EQ(log, (std::vector<std::string>{"signal: roster", "page: roster"}));
}

}  // namespace
}  // namespace pn::roster_service

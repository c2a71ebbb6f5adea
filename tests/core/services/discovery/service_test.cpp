/*
 * Runs DiscoveryService through start, second start, stop and restart against a fake host and fake
 * transports. The service gets its identity, runtime and clock from the host, and its transports
 * from a factory that keeps each one it opens, so the tests can count runs, read sends and deliver
 * adverts. Time moves only when a test advances the manual clock, which the runtime and the
 * discovery code share.
 */
#include "services/discovery/service.hpp"

#include <gtest/gtest.h>

#include "core/services/discovery/support/discovery_fixtures.hpp"

namespace pn::discovery {
namespace {

using namespace std::chrono_literals;

struct FakeHost final : DiscoveryHost {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<SafeRuntime> rt = *SafeRuntime::build(RuntimeOptions{.worker_threads = 1, .clock = clock});
  test::TestAccount account;
  test::TestDevice me{account, "me"};
  bool has_identity = true;

  SafeRuntime& discovery_runtime() override { return *rt; }
  std::shared_ptr<Clock> discovery_clock() override { return clock; }
  std::shared_ptr<lan_discovery::LocalAddrSource> local_addrs() override { return nullptr; }
  std::optional<AdvertIdentity> advert_identity() override {
    if (!has_identity) return std::nullopt;
    return AdvertIdentity{account.id(), account.account.public_key, me.key.seed, me.cert, me.fingerprint};
  }
  std::shared_ptr<UnicastTargetSource> unicast_targets() override { return nullptr; }
  std::uint64_t lifecycle_edge() override { return 0; }
  bool nearby_visible() override { return false; }
  bool dark_beacon_emitting() override { return false; }
  bool bridge_sight(const std::string&, const boost::asio::ip::tcp::endpoint&) override { return false; }
  void bridge_lost(const std::string&) override {}
};

struct ServiceRig {
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  std::vector<std::shared_ptr<test::FakeTransport>> opened;
  std::mutex opened_lock;
  // Declared last so that it is destroyed first: the factory captures the rig and uses its host,
  // list and lock.
  DiscoveryService service{[this](std::uint16_t port, auto, auto) -> Result<std::shared_ptr<lan_discovery::DiscoveryTransport>> {
    EXPECT_EQ(port, 53317);
    auto t = std::make_shared<test::FakeTransport>(host->clock);
    std::lock_guard l(opened_lock);
    opened.push_back(t);
    return std::shared_ptr<lan_discovery::DiscoveryTransport>(t);
  }};
  // Both loops of the running discovery asleep: the sender's period wait
  // and the receiver's time-out.
  void advance(std::chrono::milliseconds d) {
    // Waiting before each step of at most 50 ms keeps the clock from running ahead of a loop that
    // is still working. Use this only while a discovery runs, since it counts on two sleepers.
    for (auto left = d; left.count() > 0; left -= std::min(left, std::chrono::milliseconds(50))) {
      host->clock->wait_for_sleepers(2);
      host->clock->advance(std::min(left, std::chrono::milliseconds(50)));
    }
  }
};

TEST(DiscoveryService, NoIdentityIsNoAccountAndOpensNothing) {
  ServiceRig r;
  r.host->has_identity = false;
  auto listener = std::make_shared<test::RecordingListener>();
  auto s = r.service.start(r.host, listener);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), ErrorKind::NoAccount);
  // The identity is checked before the factory is called, so a refused start leaves no transport
  // behind.
  EXPECT_TRUE(r.opened.empty());
  EXPECT_FALSE(r.service.is_discovering());
  r.service.stop();  // never started: returns
}

TEST(DiscoveryService, ASecondStartStopsTheFirstAndStopEndsBoth) {
  ServiceRig r;
  auto first = std::make_shared<test::RecordingListener>();
  auto second = std::make_shared<test::RecordingListener>();
  ASSERT_TRUE(r.service.start(r.host, first));
  EXPECT_TRUE(r.service.is_discovering());
  r.advance(100ms);
  ASSERT_TRUE(r.service.start(r.host, second));
  ASSERT_EQ(r.opened.size(), 2u);
  r.advance(2'500ms);
  // The baseline is taken 2.5 s into the second run, so sends from before or around the switch do
  // not matter; the old transport must stay quiet for the next 4 s.
  const auto old_sends = r.opened[0]->multicast_count();
  r.advance(4'000ms);
  EXPECT_EQ(r.opened[0]->multicast_count(), old_sends);  // the first sender is gone
  EXPECT_GE(r.opened[1]->multicast_count(), 2u);

  // The new run reports to the second listener.
  test::TestDevice sibling{r.host->account, "sib"};
  r.opened[1]->deliver(*build_advert(r.host->account.id(), sibling.fingerprint, sibling.cert, sibling.key.seed,
                                     r.host->clock->unix_now_ms()),
                       "10.1.1.2");
  r.advance(750ms);
  // advance() returns right after its last clock step, so this wait lets the loops finish that
  // step's work before the listeners are read.
  r.host->clock->wait_for_sleepers(2);
  EXPECT_EQ(second->appeared.size(), 1u);
  EXPECT_TRUE(first->appeared.empty());

  r.service.stop();
  EXPECT_FALSE(r.service.is_discovering());
}

TEST(DiscoveryService, RestartStopsWithoutIdentityAndResumesWithTheLastListener) {
  ServiceRig r;
  auto listener = std::make_shared<test::RecordingListener>();
  ASSERT_TRUE(r.service.start(r.host, listener));
  r.host->has_identity = false;
  r.service.restart(r.host, false);  // the wipe
  EXPECT_FALSE(r.service.is_discovering());
  r.host->has_identity = true;
  r.service.restart(r.host, true);  // the next account change
  EXPECT_TRUE(r.service.is_discovering());
  // One transport from start and one from the resumed run; the restart without an identity opened
  // none.
  EXPECT_EQ(r.opened.size(), 2u);

  // An explicit stop clears the pending resume: a later restart does nothing.
  r.service.stop();
  // The identity is present and the arguments match the restart that resumed above, so only the
  // stop in between makes the difference.
  r.service.restart(r.host, true);
  EXPECT_FALSE(r.service.is_discovering());
  EXPECT_EQ(r.opened.size(), 2u);
}

}  // namespace
}  // namespace pn::discovery

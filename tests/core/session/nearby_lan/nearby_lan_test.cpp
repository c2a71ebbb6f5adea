/*
 * Drives NearbyLanService with a manual clock, fake sockets and a context that counts some of the
 * service's requests. The first three tests call its bookkeeping directly and check what comes
 * back: address candidates, friend sightings, dark aliases and the limit on beacon logging. The
 * last test runs the loops on a real runtime with one worker thread. There the order is fixed:
 * wait until the loops sleep on the clock, advance it, then poll for the effect, because the work
 * happens on another thread.
 */
#include "session/nearby_lan/nearby_lan.hpp"

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/services/discovery/support/discovery_fixtures.hpp"
#include "platform/async_runtime/safe_runtime.hpp"
#include "services/discovery/nearby/pairing_flow.hpp"
#include "services/discovery/nearby/receive_loop.hpp"
#include "services/discovery/nearby/visibility.hpp"
#include "support/eventually.hpp"

namespace pn::nearby_lan {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;
using boost::asio::ip::tcp;

// The port is the same throughout, so two candidates differ by address alone.
tcp::endpoint at(const std::string& ip) { return tcp::endpoint(make_address(ip), 53318); }

// Only what the service asks of the program.
class FakeNearbyLanContext final : public NearbyLanContext {
 public:
  explicit FakeNearbyLanContext(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}
  Result<LocalNearbyIdentity> identity() override {
    LocalNearbyIdentity id;
    id.display_name = "desk";
    id.device_type = "desktop";
    id.tls_fingerprint = std::string(64, 'f');
    id.device_id = std::string(64, 'd');
    return id;
  }
  // Locked because the address watch reads it from the runtime's thread while a test may be
  // setting it.
  std::optional<boost::asio::ip::address> local_lan_ip() override {
    std::lock_guard l(mutex);
    return lan_ip;
  }
  // Each socket is kept in the order of opening, so socket(0) is the first one the service asked
  // for and its traffic can be read later.
  Result<std::shared_ptr<lan_discovery::DiscoveryTransport>> open_socket() override {
    std::lock_guard l(mutex);
    auto t = std::make_shared<test::FakeTransport>(clock_);
    sockets.push_back(t);
    return std::shared_ptr<lan_discovery::DiscoveryTransport>(t);
  }
  std::shared_ptr<nearby::AdvertSources> advert_sources(crypto::SecretKey32) override { return nullptr; }
  std::shared_ptr<discovery::UnicastTargetSource> unicast_targets(bool) override { return nullptr; }
  std::shared_ptr<NearbyDiscoveryListener> scan_listener() override {
    ++listeners;
    return nullptr;
  }
  void refeed_friends() override { ++refeeds; }

  // Null until that many sockets have been opened, which lets a test poll for one that does not
  // exist yet.
  std::shared_ptr<test::FakeTransport> socket(std::size_t i) {
    std::lock_guard l(mutex);
    return i < sockets.size() ? sockets[i] : nullptr;
  }

  // Guards lan_ip and sockets. The two counters are atomic and need no lock.
  std::mutex mutex;
  std::optional<boost::asio::ip::address> lan_ip;
  std::vector<std::shared_ptr<test::FakeTransport>> sockets;
  std::atomic<int> listeners{0};
  std::atomic<int> refeeds{0};

 private:
  std::shared_ptr<Clock> clock_;
};

// Keeps the announced candidates only. There is no lock, as the test that reads the list makes the
// announcements itself and checks straight after.
class RecordingHooks final : public nearby::PairingAddrs {
 public:
  void record_verified_addr(const std::string&, const tcp::endpoint&) override {}
  void record_candidate_addr(const std::string& device_id, const tcp::endpoint& addr) override {
    candidates.emplace_back(device_id, addr);
  }
  std::optional<tcp::endpoint> verified_addr(const std::string&) override { return std::nullopt; }
  void forget_addrs(const std::string&) override {}
  std::vector<std::pair<std::string, tcp::endpoint>> candidates;
};

// The members are built from top to bottom, so their order matters: the context needs the clock,
// and the service needs the context, the clock and the hooks.
struct NearbyLanRig {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<FakeNearbyLanContext> context = std::make_shared<FakeNearbyLanContext>(clock);
  // Outlives the service, whose loops it runs.
  std::shared_ptr<SafeRuntime> runtime = *SafeRuntime::build(RuntimeOptions{.worker_threads = 1, .clock = clock});
  std::shared_ptr<RecordingHooks> hooks = std::make_shared<RecordingHooks>();
  std::shared_ptr<NearbyLanService> service = std::make_shared<NearbyLanService>(context, clock, hooks);
  NearbyLanRig() { service->start(*runtime); }
};

TEST(NearbyLanService, AnnouncedCandidatesAreKeptPerDeviceFirstHeardFirstAndCapped) {
  NearbyLanRig rig;
  auto& hooks = rig.hooks;
  const std::string a(64, 'a'), b(64, 'b');
  for (int i = 1; i <= 5; ++i) rig.service->record_candidate(a, at("192.168.1." + std::to_string(i)), false);
  rig.service->record_candidate(b, at("192.168.1.50"), false);
  // Heard again: refreshed in place, and an own-account sighting stays one.
  rig.service->record_candidate(a, at("192.168.1.3"), true);
  // The later false does not clear the own-account mark set just before.
  rig.service->record_candidate(a, at("192.168.1.3"), false);

  EXPECT_EQ(rig.service->lan_candidates(a),
            (std::vector<tcp::endpoint>{at("192.168.1.2"), at("192.168.1.3"), at("192.168.1.4"), at("192.168.1.5")}));
  const auto all = rig.service->all_lan_candidates();
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all.front().first, a);
  EXPECT_TRUE(all[1].second.own_account);
  EXPECT_EQ(all.back().first, b);
  // Every announce reaches the pairing flow as a candidate, nothing more.
  EXPECT_EQ(hooks->candidates.size(), 8u);

  // A candidate the pin refused goes; the last one takes the device with it.
  rig.service->drop_lan_candidate(b, at("192.168.1.50"));
  EXPECT_TRUE(rig.service->lan_candidates(b).empty());
  EXPECT_EQ(rig.service->all_lan_candidates().size(), 4u);
  rig.service->forget_lan_candidates(a);
  EXPECT_TRUE(rig.service->all_lan_candidates().empty());

  // The book of devices is capped too: the device heard first goes first.
  for (std::size_t i = 0; i <= kLanCandidateCap; ++i)
    rig.service->record_candidate(std::to_string(i), at("10.0.0.1"), false);
  // The loop recorded one device more than the cap, "0" up to the cap itself, so only "0" had to
  // go.
  EXPECT_TRUE(rig.service->lan_candidates("0").empty());
  EXPECT_EQ(rig.service->lan_candidates(std::to_string(kLanCandidateCap)).size(), 1u);
}

TEST(NearbyLanService, FriendSightingsAndDarkAliasesEndAsTheirLastOneGoes) {
  NearbyLanRig rig;
  NearbyDevice d1{std::string(64, '1'), "A", "desktop", "", "192.168.1.7:53318", std::nullopt, {}};
  // The copies differ from d1 in the device id alone. d1 and d2 go to one account, so losing d1
  // leaves that account present.
  NearbyDevice d2 = d1;
  d2.device_id = std::string(64, '2');
  NearbyDevice d3 = d1;
  d3.device_id = std::string(64, '3');
  rig.service->record_friend_sighting("acct-a", d1);
  rig.service->record_friend_sighting("acct-a", d2);
  rig.service->record_friend_sighting("acct-b", d3);
  // A refeed that made a row marks it once, however often it is told.
  rig.service->mark_friend_row_made(d2.device_id);
  rig.service->mark_friend_row_made(d2.device_id);
  rig.service->mark_friend_row_made("nobody");

  // The account's presence ends with its last sighting only.
  EXPECT_EQ(rig.service->forget_friend_sighting(d1.device_id), std::nullopt);
  EXPECT_EQ(rig.service->forget_friend_sighting("nobody"), std::nullopt);
  const auto left = rig.service->friend_sightings();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].first, d2.device_id);
  EXPECT_TRUE(left[0].second.row_made);
  EXPECT_FALSE(left[1].second.row_made);
  const auto forgotten = rig.service->forget_friend_sightings();
  // Only d2 was marked, so d3 adds its account to the result but no row.
  EXPECT_EQ(forgotten.rows_made, std::vector<std::string>{d2.device_id});
  EXPECT_EQ(forgotten.accounts, (std::set<std::string>{"acct-a", "acct-b"}));
  EXPECT_TRUE(rig.service->friend_sightings().empty());
  EXPECT_TRUE(rig.service->forget_friend_sightings().accounts.empty());

  // Two dark aliases of one device: losing the first leaves it aliased.
  rig.service->remember_dark_alias("alias-1", "dev");
  rig.service->remember_dark_alias("alias-2", "dev");
  // Losing an alias gives back the device behind it and removes that alias alone. alias-2 still
  // points to dev, so the device is not gone yet.
  auto loss = rig.service->lose_lan_id("alias-1");
  EXPECT_EQ(loss.device_id, "dev");
  EXPECT_TRUE(loss.still_aliased);
  loss = rig.service->lose_lan_id("alias-2");
  EXPECT_EQ(loss.device_id, "dev");
  EXPECT_FALSE(loss.still_aliased);
  // An id that was never an alias comes back unchanged.
  loss = rig.service->lose_lan_id("plain-id");
  EXPECT_EQ(loss.device_id, "plain-id");
  EXPECT_FALSE(loss.still_aliased);
  rig.service->remember_dark_alias("alias-3", "dev");
  rig.service->clear_dark_aliases();
  EXPECT_EQ(rig.service->dark_alias("alias-3"), std::nullopt);
}

TEST(NearbyLanService, AnUnresolvedBeaconIsLoggedOnceAMinuteWithWhatWentUnlogged) {
  NearbyLanRig rig;
  // A number means log now and tells how many sightings went unlogged since the last time; nullopt
  // means stay quiet.
  EXPECT_EQ(rig.service->note_unresolved_beacon("tok"), 0u);
  EXPECT_EQ(rig.service->note_unresolved_beacon("tok"), std::nullopt);
  // Counted per token: "other" gets its own first log although "tok" is being held back.
  EXPECT_EQ(rig.service->note_unresolved_beacon("other"), 0u);
  rig.clock->advance(59'999ms);
  EXPECT_EQ(rig.service->note_unresolved_beacon("tok"), std::nullopt);
  rig.clock->advance(1ms);
  // The minute is reached at 59,999 + 1 ms. The 2 are the repeat at the start and the one at
  // 59,999 ms; this call opens a new minute.
  EXPECT_EQ(rig.service->note_unresolved_beacon("tok"), 2u);
  EXPECT_EQ(rig.service->note_unresolved_beacon("tok"), std::nullopt);
}

TEST(NearbyLanService, TheWatchAdoptsALateAddressAndTheStopEndsEveryLoop) {
  NearbyLanRig rig;
  rig.service->visibility()->set_visible(true, std::nullopt);
  EXPECT_FALSE(rig.service->advertised_addr());
  // No address yet: the watch retries every 5 s.
  rig.service->start_advertising(false);
  // The loop must be asleep before the clock moves. Advanced too early, the clock would leave the
  // loop to start a full wait from the later time.
  rig.clock->wait_for_sleepers(1);
  rig.clock->advance(5s);
  // Asleep again means that the retry has run and found no address, so the check below is not made
  // too soon.
  rig.clock->wait_for_sleepers(1);
  EXPECT_FALSE(rig.service->advertising());
  {
    std::lock_guard l(rig.context->mutex);
    rig.context->lan_ip = make_address("192.168.1.2");
  }
  rig.clock->advance(5s);
  ASSERT_TRUE(pn::test::eventually([&] { return rig.service->advertising() && rig.context->socket(0); }));
  auto advert = rig.context->socket(0);
  ASSERT_TRUE(pn::test::eventually([&] { return advert->multicast_count() == 1; }));
  {
    std::lock_guard l(advert->mutex);
    // The announce has to carry the address that was adopted late.
    EXPECT_NE(advert->multicast.front().find("192.168.1.2:53318"), std::string::npos);
  }

  // The friend refeed runs every 30 s; a second start replaces the first.
  auto first = rig.service->start_friend_refeed();
  auto second = rig.service->start_friend_refeed();
  // The returned flag is the loop's stop flag: starting the second loop raises the first one's.
  EXPECT_TRUE(first->load());
  EXPECT_FALSE(second->load());
  rig.clock->wait_for_sleepers(3);
  rig.clock->advance(30s);
  // One refeed, not two: the replaced loop must not run its own.
  ASSERT_TRUE(pn::test::eventually([&] { return rig.context->refeeds.load() == 1; }));

  // The scan is built once, reporting to the context's listener.
  auto scan = rig.service->scan();
  ASSERT_TRUE(scan);
  EXPECT_EQ(*rig.service->scan(), *scan);
  EXPECT_EQ(rig.context->listeners.load(), 1);
  ASSERT_TRUE((*scan)->start());
  EXPECT_TRUE(rig.service->is_discovering());
  rig.service->set_friend_scan_owns(true);
  // is_discovering speaks for the user's scan only, so it turns false while the friends own the
  // scan, though the scan itself keeps running.
  EXPECT_FALSE(rig.service->is_discovering());
  EXPECT_TRUE(rig.service->scan_running());
  // Hands the running scan back to the user without a restart.
  EXPECT_TRUE(rig.service->take_scan_from_friends());
  EXPECT_TRUE(rig.service->is_discovering());

  rig.service->async_stop();
  EXPECT_FALSE(rig.service->advertising());
  // The test's own pointer keeps the scan alive, so it can be seen stopped after the service let
  // go of it.
  EXPECT_FALSE((*scan)->is_started());
  EXPECT_EQ(rig.service->built_scan(), nullptr);
  EXPECT_TRUE(second->load());
  // Every loop ends at its next wake, and nothing starts after the stop.
  ASSERT_TRUE(pn::test::eventually([&] {
    // Advanced on every poll, because a sleeping loop notices the stop only when it wakes.
    rig.clock->advance(30s);
    return rig.clock->sleepers() == 0;
  }));
  // The clock has moved on since, yet the count stays at 1: the stopped loop did not refeed again.
  EXPECT_EQ(rig.context->refeeds.load(), 1);
  EXPECT_FALSE(rig.service->start_advertiser());
  EXPECT_FALSE(rig.service->advertising());
  rig.service->watch_for_lan_address("after the stop");
  // A watch that had started would be sleeping on the clock by its retry interval; none is.
  EXPECT_EQ(rig.clock->sleepers(), 0u);
}

}  // namespace
}  // namespace pn::nearby_lan

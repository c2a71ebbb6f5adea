#include <gtest/gtest.h>

#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/services/discovery/support/discovery_fixtures.hpp"
#include "services/discovery/nearby/advertiser.hpp"
#include "services/discovery/nearby/receive_loop.hpp"
#include "support/log_capture.hpp"

#include <fmt/format.h>

namespace pn::nearby {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

const std::string kLoopOwnFp(64, 'c');

struct LoopRig {
  asio::io_context ctx;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<test::FakeTransport> transport = std::make_shared<test::FakeTransport>(clock);
  discovery::StopFlag stop = std::make_shared<std::atomic<bool>>(false);
  bool ended = false;

  void settle() {
    for (;;) {
      ctx.restart();
      if (ctx.poll() == 0) return;
    }
  }
  void run_for(std::chrono::milliseconds d, std::chrono::milliseconds step = 50ms) {
    for (auto left = d; left.count() > 0; left -= std::min(left, step)) {
      clock->advance(std::min(left, step));
      settle();
    }
  }
  void spawn(asio::awaitable<void> task) {
    asio::co_spawn(ctx, std::move(task), [this](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
      ended = true;
    });
    settle();
  }
};

// ---- the advert loop ------------------------------------------------------------

struct FakeSources final : AdvertSources {
  std::vector<std::string> tags;
  std::optional<DarkAnnounce> dark;
  std::vector<std::string> friend_tokens() override { return tags; }
  std::optional<DarkAnnounce> dark_announce() override { return dark; }
};

struct FixedTargets final : discovery::UnicastTargetSource {
  std::vector<asio::ip::address> list;
  std::vector<asio::ip::address> targets() override { return list; }
};

struct VisibilityLog final : NearbyVisibilityListener {
  std::vector<bool> heard;
  void on_visibility_changed(bool v) override { heard.push_back(v); }
};

struct AdvertRig : LoopRig {
  std::shared_ptr<NearbyVisibility> visibility =
      std::make_shared<NearbyVisibility>([c = clock] { return static_cast<std::uint64_t>(c->monotonic_ms()); });
  std::shared_ptr<FakeSources> sources = std::make_shared<FakeSources>();
  std::shared_ptr<FixedTargets> visible_targets = std::make_shared<FixedTargets>();
  std::shared_ptr<FixedTargets> dark_targets = std::make_shared<FixedTargets>();

  void start() {
    auto c = std::make_shared<NearbyAdvertContext>();
    c->fields = {"", "desktop", std::string(64, 'f'), std::string(64, 'a'), "desktop", "192.168.5.1:53318",
                 "0123456789abcdef"};
    c->fields.alias = "Nearby device";
    c->socket = transport;
    c->visibility = visibility;
    c->sources = sources;
    c->visible_targets = visible_targets;
    c->dark_targets = dark_targets;
    c->clock = clock;
    spawn(advert_loop(kAdvertPeriod, c, stop));
  }
  std::optional<NearbyAdvert> last_multicast() {
    std::lock_guard l(transport->mutex);
    if (transport->multicast.empty()) return std::nullopt;
    const auto& t = transport->multicast.back();
    return NearbyAdvert::read(std::span(reinterpret_cast<const std::uint8_t*>(t.data()), t.size()), kLoopOwnFp);
  }
};

TEST(NearbyAdvertLoop, VisibleThenTimedOutToDarkThenNothingWithoutDarkTokens) {
  AdvertRig r;
  auto log = std::make_shared<VisibilityLog>();
  r.visibility->set_listener(log);
  r.visibility->set_visible(true, 60'000);
  log->heard.clear();
  r.visible_targets->list = {asio::ip::make_address("192.168.5.9")};
  r.dark_targets->list = {asio::ip::make_address("192.168.5.7")};
  r.sources->dark = DarkAnnounce{{"", "", std::string(kDarkMarker), std::string(64, 'd'), "", "192.168.5.1:53318",
                                  std::nullopt},
                                 {std::string(120, '1')}};
  r.start();  // the first send is immediate
  ASSERT_EQ(r.transport->multicast_count(), 1u);
  auto first = r.last_multicast();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->alias, "Nearby device");
  EXPECT_EQ(first->identity_token, "0123456789abcdef");
  EXPECT_FALSE(first->friend_tokens);  // the friend-token source had none
  EXPECT_EQ(r.transport->unicast.at(0).first, asio::ip::make_address("192.168.5.9"));

  r.run_for(58'000ms);
  EXPECT_TRUE(r.last_multicast()->pel.device_id == std::string(64, 'a'));
  EXPECT_TRUE(log->heard.empty());
  r.run_for(2'000ms);  // the cycle at the deadline
  ASSERT_EQ(log->heard, std::vector<bool>{false});
  auto dark = r.last_multicast();
  ASSERT_TRUE(dark);
  EXPECT_EQ(dark->fingerprint, kDarkMarker);
  EXPECT_EQ(dark->alias, "");
  EXPECT_EQ(dark->pel.device_id, std::string(64, 'd'));
  EXPECT_FALSE(dark->identity_token);
  EXPECT_EQ(r.transport->unicast.back().first, asio::ip::make_address("192.168.5.7"));

  r.sources->dark.reset();  // no dark tokens: nothing at all goes out
  const auto before = r.transport->multicast_count();
  const auto unicast_before = r.transport->unicast.size();
  r.run_for(6'000ms);
  EXPECT_EQ(r.transport->multicast_count(), before);
  EXPECT_EQ(r.transport->unicast.size(), unicast_before);
  EXPECT_EQ(log->heard.size(), 1u);

  r.stop->store(true);
  r.run_for(500ms);
  EXPECT_TRUE(r.ended);
}

TEST(NearbyAdvertLoop, AMulticastRefusalCarriedByUnicastIsNoFault) {
  AdvertRig r;
  test::LogCapture logs;
  r.visibility->set_visible(true);
  r.sources->tags = {"00000000000000aa", "00000000000000bb"};
  r.visible_targets->list = {asio::ip::make_address("192.168.5.9")};
  r.transport->multicast_failures = 100;
  r.start();
  r.run_for(4'100ms);
  EXPECT_EQ(r.transport->unicast.size(), 3u);  // one per period: no fault pauses, no fast retries
  EXPECT_EQ(r.transport->recreates, 0);
  bool logged = false;
  for (const auto& e : logs.events())
    logged = logged || e.message.starts_with("multicast advert refused; the unicast supplement carried it");
  EXPECT_TRUE(logged);
  auto sent = NearbyAdvert::read(std::span(reinterpret_cast<const std::uint8_t*>(r.transport->unicast[0].second.data()),
                                           r.transport->unicast[0].second.size()),
                                 kLoopOwnFp);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->friend_tokens, r.sources->tags);
  r.stop->store(true);
  r.run_for(500ms);
  EXPECT_TRUE(r.ended);
}

// ---- the receive loop -----------------------------------------------------------

struct RecordingNearby final : NearbyDiscoveryListener {
  std::vector<NearbyDevice> appeared, elsewhere;
  void on_device_heard_elsewhere(NearbyDevice d) override { elsewhere.push_back(std::move(d)); }
  std::vector<std::string> lost;
  std::vector<PnError> stopped;
  std::vector<std::string> seen_again;
  void on_device_appeared(NearbyDevice d) override { appeared.push_back(std::move(d)); }
  void on_device_seen_again(const std::string& id, const std::string&) override { seen_again.push_back(id); }
  void on_device_lost(std::string id) override { lost.push_back(std::move(id)); }
  void on_discovery_stopped(PnError e) override { stopped.push_back(std::move(e)); }
  std::vector<std::pair<std::string, std::string>> silent;
  void on_device_silent_at(const std::string& id, const std::string& addr) override { silent.emplace_back(id, addr); }
};

std::string announce_of(const std::string& id, const std::string& fp = std::string(64, 'b')) {
  NearbyAdvert a;
  a.alias = "Peer";
  a.device_type = "phone";
  a.fingerprint = fp;
  a.pel = {1, id, "phone", "10.0.0.5:9"};
  return a.to_json();
}

struct RecvRig : LoopRig {
  std::shared_ptr<RecordingNearby> listener = std::make_shared<RecordingNearby>();
  void start() { spawn(recv_loop(transport, kLoopOwnFp, kStaleWindow, stop, listener, clock)); }
};

TEST(NearbyRecvLoop, AppearsOnceTakesTheSourceAddressAndGoesStaleAfterTwentySeconds) {
  RecvRig r;
  r.start();
  const std::string id(64, '1');
  r.transport->deliver(announce_of(id), "192.168.1.20");
  r.run_for(100ms);
  r.transport->deliver(announce_of(id), "192.168.1.20");
  r.transport->deliver(announce_of(std::string(64, '2'), kLoopOwnFp), "192.168.1.21");  // our own echo
  r.transport->deliver("{\"alias\":\"LS\",\"fingerprint\":\"x\",\"announce\":true}", "192.168.1.22");
  r.run_for(1'000ms);
  ASSERT_EQ(r.listener->appeared.size(), 1u);
  EXPECT_EQ(r.listener->appeared[0].device_id, id);
  EXPECT_EQ(r.listener->appeared[0].device_type, "phone");
  EXPECT_EQ(r.listener->appeared[0].control_addr, "192.168.1.20:53318");
  EXPECT_TRUE(r.transport->unicast.empty() && r.transport->multicast.empty());  // nothing is ever answered
  // A device already in the table is still told of: a parked send waits for it.
  EXPECT_EQ(r.listener->seen_again, std::vector<std::string>{id});

  // 19.9 s after the last one it still stands; at 20 s the sweep takes it.
  r.run_for(18'800ms);
  r.transport->deliver(announce_of(id), "192.168.1.20");
  r.run_for(19'800ms);
  EXPECT_TRUE(r.listener->lost.empty());
  r.run_for(500ms);
  EXPECT_EQ(r.listener->lost, std::vector<std::string>{id});
  r.transport->deliver(announce_of(id), "192.168.1.20");
  r.run_for(200ms);
  EXPECT_EQ(r.listener->appeared.size(), 2u);  // new to the table again

  r.stop->store(true);
  r.run_for(20'100ms);  // what it heard ages out first
  EXPECT_TRUE(r.ended);
  EXPECT_TRUE(r.listener->stopped.empty());
}

// An announce whose beacons changed since its first sighting (the friend
// shared its device meanwhile) is reported as appearing again with them;
// the same beacons again are only a repeat.
TEST(NearbyRecvLoop, NewBeaconsFromADeviceInTheTableAreReportedAgain) {
  RecvRig r;
  r.start();
  const std::string id(64, '1');
  auto with_tokens = [&](std::vector<std::string> tokens) {
    NearbyAdvert a;
    a.alias = "Peer";
    a.device_type = "phone";
    a.fingerprint = std::string(64, 'b');
    a.pel = {1, id, "phone", "10.0.0.5:9"};
    a.friend_tokens = std::move(tokens);
    return a.to_json();
  };
  // A sealed beacon (120 characters) is new in every advert; the tags are not.
  const std::vector<std::string> first{std::string(16, 'a'), std::string(120, '1')},
      shared{std::string(16, 'a'), std::string(16, 'c'), std::string(120, '2')};
  r.transport->deliver(with_tokens(first), "192.168.1.20");
  r.run_for(100ms);
  r.transport->deliver(with_tokens({std::string(16, 'a'), std::string(120, '3')}), "192.168.1.20");
  r.run_for(100ms);
  ASSERT_EQ(r.listener->appeared.size(), 1u);
  r.transport->deliver(with_tokens(shared), "192.168.1.20");
  r.run_for(100ms);
  ASSERT_EQ(r.listener->appeared.size(), 2u);
  EXPECT_EQ(r.listener->appeared[1].friend_tokens, shared);
  EXPECT_EQ(r.listener->appeared[1].control_addr, "192.168.1.20:53318");
  r.transport->deliver(with_tokens({std::string(16, 'c'), std::string(16, 'a'), std::string(120, '4')}), "192.168.1.20");
  r.run_for(100ms);
  EXPECT_EQ(r.listener->appeared.size(), 2u);
  EXPECT_EQ(r.listener->seen_again.size(), 3u);
  r.stop->store(true);
  r.run_for(20'100ms);
}

// Nobody listens once the scan stops, but a device heard just before must
// not stay present for good: it goes stale on the same window, and the
// loop ends when nothing is left.
TEST(NearbyRecvLoop, WhatItHeardGoesStaleOnTheSameWindowAfterItStops) {
  RecvRig r;
  auto shared = std::make_shared<RecvLoopShared>();
  r.spawn(recv_loop(r.transport, kLoopOwnFp, kStaleWindow, r.stop, r.listener, r.clock, shared));
  const std::string early(64, '1'), late(64, '2');
  r.transport->deliver(announce_of(early), "192.168.1.20");
  r.run_for(5'000ms);
  r.transport->deliver(announce_of(late), "192.168.1.21");
  r.run_for(1'000ms);
  ASSERT_EQ(r.listener->appeared.size(), 2u);
  r.stop->store(true);
  r.run_for(500ms);
  r.transport->deliver(announce_of(early), "192.168.1.20");  // unread: the scan is off
  r.run_for(13'300ms);  // 19.8 s after the early one was heard
  EXPECT_TRUE(r.listener->lost.empty());
  EXPECT_FALSE(r.ended);
  r.run_for(500ms);
  EXPECT_EQ(r.listener->lost, std::vector<std::string>{early});
  r.run_for(4'400ms);
  EXPECT_EQ(r.listener->lost, std::vector<std::string>{early});
  EXPECT_FALSE(r.ended);
  r.run_for(600ms);
  EXPECT_EQ(r.listener->lost, (std::vector<std::string>{early, late}));
  EXPECT_TRUE(r.ended);
  EXPECT_EQ(r.listener->appeared.size(), 2u);
  EXPECT_TRUE(r.listener->seen_again.empty());
  EXPECT_TRUE(shared->seen.empty());
}

TEST(NearbyRecvLoop, AFullSeenTableDropsNewIdsSilentlyAndKeepsTheOnesItHolds) {
  RecvRig r;
  r.start();
  const std::string real(64, 'e');
  r.transport->deliver(announce_of(real), "192.168.1.2");
  r.run_for(1'000ms);
  for (int i = 0; i < 99; ++i) r.transport->deliver(announce_of(fmt::format("{:064x}", i)), "192.168.1.66");
  r.run_for(1'000ms, 10ms);
  ASSERT_EQ(r.listener->appeared.size(), 100u);
  // A sprayer of fresh ids beyond the cap, while the held devices keep announcing.
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < 300; ++i)
      r.transport->deliver(announce_of(fmt::format("{:064x}", 1000 + round * 1000 + i)), "192.168.1.66");
    r.transport->deliver(announce_of(real), "192.168.1.2");
    for (int i = 0; i < 99; ++i) r.transport->deliver(announce_of(fmt::format("{:064x}", i)), "192.168.1.66");
    r.run_for(5'000ms, 10ms);
  }
  EXPECT_EQ(r.listener->appeared.size(), 100u);
  EXPECT_TRUE(r.listener->lost.empty());
  // The fillers fall silent and go stale; the real device never does.
  for (int i = 0; i < 5; ++i) {
    r.transport->deliver(announce_of(real), "192.168.1.2");
    r.run_for(5'000ms, 10ms);
  }
  EXPECT_EQ(r.listener->lost.size(), 99u);
  EXPECT_EQ(std::find(r.listener->lost.begin(), r.listener->lost.end(), real), r.listener->lost.end());
  EXPECT_EQ(r.listener->appeared.size(), 100u);
  // With room again, the 101st id gets in.
  const std::string late = fmt::format("{:064x}", 1000);
  r.transport->deliver(announce_of(late), "192.168.1.66");
  r.run_for(100ms);
  ASSERT_EQ(r.listener->appeared.size(), 101u);
  EXPECT_EQ(r.listener->appeared.back().device_id, late);
  r.stop->store(true);
  r.run_for(100ms);
}

TEST(NearbyRecvLoop, DropsItsOwnIdAndReportsWhatItHoldsWhenAsked) {
  RecvRig r;
  auto shared = std::make_shared<RecvLoopShared>();
  shared->own_device_id = std::string(64, 'a');
  r.spawn(recv_loop(r.transport, kLoopOwnFp, kStaleWindow, r.stop, r.listener, r.clock, shared));
  const std::string one(64, '1'), two(64, '2');
  r.transport->deliver(announce_of(shared->own_device_id), "192.168.1.30");  // another fingerprint, our id
  r.transport->deliver(announce_of(one), "192.168.1.20");
  r.transport->deliver(announce_of(two), "192.168.1.21");
  r.run_for(1'000ms);
  ASSERT_EQ(r.listener->appeared.size(), 2u);
  shared->report_seen.store(true);
  r.run_for(300ms);
  ASSERT_EQ(r.listener->appeared.size(), 4u);
  std::set<std::pair<std::string, std::string>> again;
  for (std::size_t i = 2; i < 4; ++i) again.emplace(r.listener->appeared[i].device_id, r.listener->appeared[i].control_addr);
  EXPECT_EQ(again, (std::set<std::pair<std::string, std::string>>{{one, "192.168.1.20:53318"}, {two, "192.168.1.21:53318"}}));
  r.run_for(1'000ms);
  EXPECT_EQ(r.listener->appeared.size(), 4u);  // once per request

  // The same id from other addresses: each new one is a lead, a few per id.
  for (int i = 0; i < 6; ++i) r.transport->deliver(announce_of(one), fmt::format("192.168.1.{}", 40 + i));
  r.transport->deliver(announce_of(one), "192.168.1.40");
  r.run_for(1'000ms);
  ASSERT_EQ(r.listener->elsewhere.size(), kSourcesPerId - 1);
  EXPECT_EQ(r.listener->elsewhere[0].device_id, one);
  EXPECT_EQ(r.listener->elsewhere[0].control_addr, "192.168.1.40:53318");
  EXPECT_EQ(r.listener->appeared.size(), 4u);
  r.stop->store(true);
  r.run_for(100ms);
}

// Another host naming the device's id keeps the id heard, but not the
// device at its own address: that address falls silent on the stale window
// as if nobody spoke for it, and the id goes once every address has; a
// silent address leaves room for a new one.
TEST(NearbyRecvLoop, AnAddressThatFallsSilentLapsesWhileOthersStillNameTheId) {
  RecvRig r;
  r.start();
  const std::string id(64, '1');
  r.transport->deliver(announce_of(id), "192.168.1.20");
  r.run_for(1'000ms);
  // The device goes; a forger repeats its id every second from two addresses.
  for (int i = 0; i < 21; ++i) {
    r.transport->deliver(announce_of(id), "10.9.9.7");
    r.transport->deliver(announce_of(id), "10.9.9.8");
    r.run_for(1'000ms);
  }
  EXPECT_TRUE(r.listener->lost.empty());
  EXPECT_EQ(r.listener->silent, (std::vector<std::pair<std::string, std::string>>{{id, "192.168.1.20:53318"}}));
  // The device back at an address of its own is a lead again.
  r.transport->deliver(announce_of(id), "192.168.1.21");
  r.run_for(300ms);
  ASSERT_FALSE(r.listener->elsewhere.empty());
  EXPECT_EQ(r.listener->elsewhere.back().control_addr, "192.168.1.21:53318");
  // Once nobody names it, the id goes, at the last address's window.
  r.run_for(20'200ms);
  EXPECT_EQ(r.listener->lost, std::vector<std::string>{id});
  r.stop->store(true);
  r.run_for(100ms);
}

TEST(NearbyRecvLoop, AFatalSocketErrorStopsOnceAndSaysSo) {
  struct FailingTransport final : lan_discovery::DiscoveryTransport {
    Status send_multicast(std::span<const std::uint8_t>) override { return {}; }
    Status send_unicast(std::span<const std::uint8_t>, const asio::ip::address&) override { return {}; }
    asio::awaitable<Result<std::optional<lan_discovery::Datagram>>> recv_timeout(std::chrono::milliseconds) override {
      co_return fail(ErrorKind::Transport, "recv: Network is down");
    }
    Status recreate() override { return fail(ErrorKind::Transport, "bind udp 0.0.0.0:53317: Address in use"); }
  };
  RecvRig r;
  r.spawn(recv_loop(std::make_shared<FailingTransport>(), kLoopOwnFp, kStaleWindow, r.stop, r.listener, r.clock));
  r.run_for(10'000ms);
  EXPECT_TRUE(r.ended);
  EXPECT_TRUE(r.stop->load());
  ASSERT_EQ(r.listener->stopped.size(), 1u);
  EXPECT_NE(r.listener->stopped[0].display().find("bind udp"), std::string::npos);
}

}  // namespace
}  // namespace pn::nearby

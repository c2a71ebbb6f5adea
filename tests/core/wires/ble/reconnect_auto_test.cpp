// Auto-reconnect on the manual clock: the back-off of a burst, the wait for
// a beacon after a dial that brought no link, the blind re-dial, the pause
// in the background, and the gates of a kick.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/eventually.hpp"
#include "support/ble_fakes.hpp"
#include "support/log_capture.hpp"
#include "wires/ble/service.hpp"

namespace pn::wires::ble {
namespace {

using namespace std::chrono_literals;

TEST(ReconnectBackoff, DoublesFromHalfASecondUpToThirtySeconds) {
  const ReconnectTimings t;
  std::vector<std::int64_t> got;
  for (std::uint32_t n = 0; n < 9; ++n) got.push_back(burst_backoff_ms(n, t));
  EXPECT_EQ(got, (std::vector<std::int64_t>{500, 1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}));
  for (std::uint32_t n : {40U, 62U, 63U, 64U, 4'000'000'000U}) EXPECT_EQ(burst_backoff_ms(n, t), 30000) << n;
}

struct Burst : ::testing::Test {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<SafeRuntime> rt = *SafeRuntime::build(RuntimeOptions{.clock = clock});
  std::shared_ptr<test::FakeBleHost> host = std::make_shared<test::FakeBleHost>();
  std::shared_ptr<test::RecordingBleRadio> radio = std::make_shared<test::RecordingBleRadio>();
  // The sweeper and the dial watchdogs never wake here: only the burst moves.
  std::shared_ptr<BleControlService> ble = test::make_ble(
      host, rt, clock, BleTimings{.dial_result_wait_ms = 1'000'000'000, .sweep_period_ms = 1'000'000'000});
  const std::string peer = std::string(64, 'p');
  test::LogCapture logs;
  std::int64_t t0 = 0;

  void SetUp() override {
    ble->set_radio(radio);
    const std::size_t before = clock->sleepers();
    ASSERT_TRUE(ble->start_plane("everyone"));
    clock->wait_for_sleepers(before + 1);
    radio->clear();
    ble->remember_dial_address(peer, "PP");
    t0 = clock->monotonic_ms();
  }
  void TearDown() override { ble->async_stop(); }

  std::size_t dials() {
    auto calls = radio->calls();
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), "connect PP"));
  }
  // Moves the clock in steps, letting the burst run after each.
  void advance_to(std::int64_t since_t0, std::int64_t step = 50) {
    while (clock->monotonic_ms() - t0 < since_t0) {
      clock->advance(std::chrono::milliseconds(std::min(step, since_t0 - (clock->monotonic_ms() - t0))));
      std::this_thread::sleep_for(2ms);
    }
    std::this_thread::sleep_for(10ms);
  }
};

TEST_F(Burst, AfterADialThatBroughtNoLinkItWaitsForABeaconOrFiveMinutes) {
  ble->kick_peer(peer);
  advance_to(400);
  EXPECT_EQ(dials(), 0U);
  advance_to(700);
  ASSERT_TRUE(pn::test::eventually([&] { return dials() == 1; }));
  ble->on_dial_failed("PP");

  // The 4 s after the dial and the next back-off pass; with no new beacon
  // nothing is dialled for a minute.
  advance_to(60'700, 500);
  EXPECT_EQ(dials(), 1U);
  // A beacon of the peer: the burst dials at once.
  ble->remember_peer(peer, "PP");
  ASSERT_TRUE(pn::test::eventually([&] { return dials() == 2; }));
  ble->on_dial_failed("PP");
  const std::int64_t second = clock->monotonic_ms() - t0;

  // Without a sighting the next dial waits out 300 s and goes blind.
  advance_to(second + 4'000 + 2'000 + 290'000, 1'000);
  EXPECT_EQ(dials(), 2U);
  EXPECT_TRUE(logs.with_message("re-dialing blind: no beacon sighting since the last failed dial").empty());
  advance_to(second + 4'000 + 2'000 + 310'000, 1'000);
  ASSERT_TRUE(pn::test::eventually([&] { return dials() == 3; }));
  EXPECT_EQ(logs.with_message("re-dialing blind: no beacon sighting since the last failed dial").size(), 1U);
  EXPECT_TRUE(host->saw("reconnect " + peer + " connecting"));
}

TEST_F(Burst, ADialThatCannotStartBacksOffDoublingEachTime) {
  // Every dial is refused by the role gate while a link to another peer is up.
  ble->handle_link_event("OTHER", "OTHER", true, 185);
  const std::size_t base = clock->sleepers();
  ble->kick_peer(peer);
  const std::vector<std::int64_t> naps = {500, 1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000};
  for (std::size_t i = 0; i < naps.size(); ++i) {
    clock->wait_for_sleepers(base + 1);
    EXPECT_EQ(ble->reconnect_row(peer)->attempts, i + 1);
    // One millisecond short of its nap the burst still sleeps.
    clock->advance(std::chrono::milliseconds(naps[i] - 1));
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(clock->sleepers(), base + 1) << i;
    EXPECT_EQ(ble->reconnect_row(peer)->attempts, i + 1) << i;
    clock->advance(1ms);
  }
  clock->wait_for_sleepers(base + 1);
  EXPECT_EQ(dials(), 0U);
  EXPECT_TRUE(ble->reconnect_row(peer)->burst_running);
}

TEST_F(Burst, InTheBackgroundPastTwoMinutesTheBurstPauses) {
  host->background_since = clock->monotonic_ms() - 121'000;
  ble->kick_peer(peer);
  ASSERT_TRUE(pn::test::eventually([&] { return !ble->reconnect_row(peer)->burst_running; }));
  EXPECT_EQ(logs.with_message("reconnect paused (app in background)").size(), 1U);
  EXPECT_TRUE(host->saw("reconnect " + peer + " reconnect paused (app in background)"));
  EXPECT_EQ(dials(), 0U);
}

TEST_F(Burst, TwoMinutesInTheBackgroundStillDialsAndALinkEndsTheBurst) {
  host->background_since = clock->monotonic_ms() - 120'000;
  const std::size_t before = clock->sleepers();
  ble->kick_peer(peer);
  clock->wait_for_sleepers(before + 1);  // the first nap: the check ran at exactly 120 s
  advance_to(700);
  ASSERT_TRUE(pn::test::eventually([&] { return dials() == 1; }));
  host->handles[peer] = "PP";
  ble->handle_link_event("PP", "PP", true, 185);
  advance_to(4'800);
  ASSERT_TRUE(pn::test::eventually([&] { return !ble->reconnect_row(peer)->burst_running; }));
  EXPECT_TRUE(logs.with_message("reconnect paused (app in background)").empty());
  EXPECT_EQ(dials(), 1U);
}

TEST_F(Burst, KicksThatMustNotDialLeaveNoTrace) {
  host->untrusted.insert(peer);
  ble->kick_peer(peer);
  EXPECT_FALSE(ble->reconnect_row(peer)->burst_running);
  host->untrusted.clear();
  // A friend whose contact does not let this account in is not dialled.
  host->closed_friends.insert(peer);
  ble->kick_peer(peer);
  EXPECT_FALSE(ble->reconnect_row(peer)->burst_running);
  host->closed_friends.clear();
  // A peer with no address has no burst.
  ble->kick_peer(std::string(64, 'q'));
  EXPECT_FALSE(ble->reconnect_row(std::string(64, 'q'))->burst_running);
  // A second kick while a burst runs starts none.
  ble->kick_peer(peer);
  ble->kick_peer(peer);
  advance_to(700);
  ASSERT_TRUE(pn::test::eventually([&] { return dials() == 1; }));
  advance_to(1'500);
  EXPECT_EQ(dials(), 1U);
}

TEST_F(Burst, TheDialedMapHoldsAtMost512Targets) {
  for (int i = 0; i < 600; ++i) ble->record_dialed(peer, fmt::format("T{:03}", i));
  EXPECT_EQ(ble->dialed_count(), 512U);
  EXPECT_EQ(ble->dialed_peer("T599"), peer);
  ble->record_dialed("other", "T599");
  EXPECT_EQ(ble->dialed_count(), 512U);
  EXPECT_EQ(ble->dialed_peer("T599"), "other");
}

}  // namespace
}  // namespace pn::wires::ble

/*
 * Runs the BLE service on a fake host, a recording radio and a hand-driven clock to see what a
 * failed authentication leaves behind. The link and its dialed address go at once, while the
 * peer's reconnect row stays and holds back new bursts until the clock reaches its time.
 */
#include <gtest/gtest.h>

#include "support/ble_fakes.hpp"
#include "wires/ble/service.hpp"

namespace pn::wires::ble {
namespace {

using namespace std::chrono_literals;

TEST(CertAuth, ALinkThatFailedToAuthenticateIsDroppedAndItsPeerWaitsSixtySeconds) {
  auto clock = std::make_shared<ManualClock>();
  auto rt = *SafeRuntime::build(RuntimeOptions{.clock = clock});
  auto host = std::make_shared<test::FakeBleHost>();
  auto radio = std::make_shared<test::RecordingBleRadio>();
  auto ble = test::make_ble(host, rt, clock);
  ble->set_radio(radio);
  const std::size_t before = clock->sleepers();
  ASSERT_TRUE(ble->start_plane("everyone"));
  // Waits until the started plane is asleep on the clock, so that a later advance cannot come
  // before its timer.
  clock->wait_for_sleepers(before + 1);
  const std::string peer(64, 'a');
  ble->remember_dial_address(peer, "AA");
  ASSERT_TRUE(ble->dial("AA", false));
  ble->handle_link_event("AA", "AA", true, 23);
  ASSERT_TRUE(ble->has_conn("AA"));

  ble->cool_down_failed_link("AA", peer, 60'000);
  EXPECT_FALSE(ble->has_conn("AA"));
  EXPECT_FALSE(ble->dialed_peer("AA"));
  auto row = ble->reconnect_row(peer);
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->authenticated);
  EXPECT_EQ(row->not_before_ms, clock->monotonic_ms() + 60'000);
  ble->kick_peer(peer);
  EXPECT_FALSE(ble->reconnect_row(peer)->burst_running) << "cooling down";
  // This lands exactly on not_before_ms, where a kick is allowed again.
  clock->advance(60s);
  ble->kick_peer(peer);
  EXPECT_TRUE(ble->reconnect_row(peer)->burst_running);
  ble->async_stop();
}

}  // namespace
}  // namespace pn::wires::ble

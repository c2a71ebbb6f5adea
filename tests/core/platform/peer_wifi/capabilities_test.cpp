/*
 * Checks how the installed peer Wi-Fi adapter's answers become the capabilities record and the
 * rows of the radio availability table. The local record copies the adapter's status and describes
 * lanes that are disabled, while the advertised one also carries a random token when awdl is
 * present. Refreshing the lanes writes the table, where an override can replace the station row.
 * Adapter, override and table outlive a single call, so the tests reset what they install.
 */
#include "platform/peer_wifi/capabilities.hpp"

#include <gtest/gtest.h>

#include "domain/sm/tables.hpp"
#include "platform/peer_wifi/registry.hpp"
#include "support/fake_peer_wifi_port.hpp"
#include "support/log_capture.hpp"

namespace pn::platform::peer_wifi {
namespace {

// Both answers are read from the fields on each call, so a test can change them while the adapter
// stays installed.
struct ScriptedAdapter final : test::FakePeerWifiPort {
  PeerWifiCaps caps;
  PeerWifiLanes report;
  PeerWifiCaps status() override { return caps; }
  PeerWifiLanes lanes() override { return report; }
};

// Removes the adapter when the scope ends, including when a failed ASSERT returns early, so it
// cannot leak into the next test.
struct Installed {
  explicit Installed(std::shared_ptr<PeerWifiPort> a) { set_adapter(std::move(a)); }
  ~Installed() { set_adapter(nullptr); }
};

struct BrokenRandom final : crypto::RandomSource {
  std::expected<void, std::string> fill(std::span<std::uint8_t>) override { return std::unexpected("no entropy"); }
};

TEST(LocalPeerWifiCaps, WithoutAnAdapterTheRecordIsEmpty) {
  set_adapter(nullptr);
  EXPECT_EQ(local_capabilities(), empty_capabilities());
  EXPECT_EQ(advertised_capabilities(), empty_capabilities());
  // Without an adapter the field is unset, which differs from a false answer.
  EXPECT_FALSE(empty_capabilities().hosts_dhcp.has_value());
}

TEST(LocalPeerWifiCaps, AdapterStatusLanesAndTheAdoptionToken) {
  auto adapter = std::make_shared<ScriptedAdapter>();
  adapter->caps = PeerWifiCaps{.can_host_ap = true, .awdl = true, .hosts_dhcp = true};
  adapter->report.join_ap = LaneDisabled{LaneDisabledReason::PermissionMissing, LaneAssist::DeepLink};
  adapter->report.awdl = LaneReady{};
  Installed installed(adapter);

  const auto local = local_capabilities();
  EXPECT_TRUE(local.can_host_ap);
  EXPECT_EQ(local.hosts_dhcp, true);
  EXPECT_EQ(local.native_group, false);
  // The local record has no token even though awdl is true. Only the advertised record gets one.
  EXPECT_FALSE(local.awdl_token);
  ASSERT_TRUE(local.join_ap_lane);
  EXPECT_EQ(*local.join_ap_lane, (control::PeerWifiLaneAdv{"disabled", "permission-missing", "deep-link"}));
  EXPECT_FALSE(local.host_ap_lane) << "an unavailable lane carries no record";
  EXPECT_FALSE(local.awdl_lane) << "a ready lane carries no record";

  const auto first = advertised_capabilities();
  const auto second = advertised_capabilities();
  ASSERT_TRUE(first.awdl_token && second.awdl_token);
  EXPECT_EQ(first.awdl_token->size(), 32u);
  // Each call draws a new token, so two records made in a row must differ.
  EXPECT_NE(*first.awdl_token, *second.awdl_token);

  test::LogCapture logs;
  BrokenRandom broken;
  // A failing random source costs only the token: the call still returns a record and logs the
  // reason once.
  EXPECT_FALSE(advertised_capabilities(broken).awdl_token);
  EXPECT_EQ(logs.with_message("no adoption token, so awdl is not electable: no entropy").size(), 1u);

  adapter->caps.awdl = false;
  EXPECT_FALSE(advertised_capabilities().awdl_token) << "no token without awdl";
}

}  // namespace
}  // namespace pn::platform::peer_wifi

namespace pn::platform::peer_wifi {
namespace {

struct ExtraAdapter final : test::FakePeerWifiPort {
  PeerWifiLanes report;
  PeerWifiCaps status() override { return PeerWifiCaps{}; }
  PeerWifiLanes lanes() override { return report; }
  std::optional<std::string> caps_extra() override { return std::string("platform-record"); }
};

// A missing row fails the test but still returns a value, so the empty result is never
// dereferenced.
sm::RadioAvailSpec::State row_state(std::string_view lane) {
  auto row = sm::radio_avail_table().get({std::string(lane)});
  EXPECT_TRUE(row) << lane;
  return row ? row->state : sm::RadioAvailSpec::State::Available;
}

TEST(PeerWifiLanesRefresh, TheStaOverrideWritesTheWifiStaRowOnly) {
  using S = sm::RadioAvailSpec::State;
  set_adapter(nullptr);
  EXPECT_EQ(adapter_caps(), std::nullopt);
  (void)refresh_lane_availability();
  // Without an adapter every peer Wi-Fi row says there is no API.
  EXPECT_EQ(row_state(sm::radio_lane::kWifiAp), S::NoApi);
  EXPECT_EQ(row_state(sm::radio_lane::kWifiSta), S::NoApi);
  EXPECT_EQ(row_state(sm::radio_lane::kAwdl), S::NoApi);

  auto adapter = std::make_shared<ExtraAdapter>();
  adapter->report.host_ap = LaneReady{};
  adapter->report.join_ap = LaneReady{};
  Installed installed(adapter);
  EXPECT_EQ(adapter_caps(), "platform-record");
  // The override has to be in place before the refresh, because the refresh is what writes the
  // rows.
  set_wifi_sta_override(LaneDisabled{LaneDisabledReason::RadioOff, LaneAssist::SystemPrompt});
  const auto lanes = refresh_lane_availability();
  set_wifi_sta_override(std::nullopt);
  EXPECT_EQ(row_state(sm::radio_lane::kWifiAp), S::Available);
  // The override is already cleared here, but the row keeps RadioOff's state, Off, until the next
  // refresh writes it again.
  EXPECT_EQ(row_state(sm::radio_lane::kWifiSta), S::Off);
  EXPECT_EQ(lanes.join_ap, LaneState(LaneReady{}));  // the report stays the adapter's
  EXPECT_EQ(lane_record()->join_ap, LaneState(LaneReady{}));
  (void)refresh_lane_availability();
  EXPECT_EQ(row_state(sm::radio_lane::kWifiSta), S::Available);
}

}  // namespace
}  // namespace pn::platform::peer_wifi

/*
 * Checks the parts of peer Wi-Fi that need no radio: the table from probe result to capabilities
 * and lanes, group names and passphrases, the advertised name element, and the choice of an
 * address pair. Random bytes are passed in, so each result is fixed. The last test builds the
 * adapter from a real probe of the machine it runs on.
 */
#include "peer_wifi/helpers.hpp"

#include <gtest/gtest.h>

#include "peer_wifi/peer_wifi.hpp"

namespace pn::desktop::peer_wifi {
namespace {

TEST(PeerWifiSnapshot, EachRowOfTheTable) {
  const LaneState ready = LaneReady{}, none = LaneUnavailable{};
  const LaneState off_auto = LaneDisabled{LaneDisabledReason::RadioOff, LaneAssist::Auto};
  const LaneState off_locked = LaneDisabled{LaneDisabledReason::RadioOff, LaneAssist::Unassisted};
  struct Case {
    ProbeResult probe;
    bool host_native, keeps_sta;
    LaneState host_ap;
  };
  // An active hotspot takes away hosting although the radio is on. With the radio off the lane is
  // disabled rather than unavailable, and the assist tells whether it can be switched on. The
  // join_ap and awdl lanes stay unavailable in each row.
  for (const auto& c : {Case{{WifiRadioState::On, false}, true, true, ready},
                        Case{{WifiRadioState::On, true}, false, true, none},
                        Case{{WifiRadioState::OffSwitchable, true}, false, true, off_auto},
                        Case{{WifiRadioState::OffLocked, false}, false, true, off_locked},
                        Case{{WifiRadioState::Absent, true}, false, false, none}}) {
    const auto s = derive_snapshot(c.probe);
    PeerWifiCaps want;
    want.can_host_ap = want.native_group = c.host_native;
    want.host_keeps_sta = want.join_keeps_sta = c.keeps_sta;
    EXPECT_EQ(s.caps, want) << static_cast<int>(c.probe.radio) << c.probe.hotspot_on;
    EXPECT_EQ(s.lanes.host_ap, c.host_ap) << static_cast<int>(c.probe.radio);
    EXPECT_EQ(s.lanes.join_ap, none);
    EXPECT_EQ(s.lanes.awdl, none);
  }
}

TEST(PeerWifiGroup, NamesPassphrasesAndTheNameElement) {
  const std::array<std::uint8_t, 4> b{0x0A, 0xFF, 0x00, 0x7C};
  EXPECT_EQ(group_name(b), "PN-0aff007c");
  for (const char* good : {"PN-0aff007c", "PN-00000000"}) EXPECT_TRUE(is_group_name(good)) << good;
  for (const char* bad : {"PN-0AFF007C", "PN-0aff007", "PN-0aff007c0", "pn-0aff007c", "PN-0aff007g", ""})
    EXPECT_FALSE(is_group_name(bad)) << bad;

  // 228 and above are skipped; the rest map by b mod 57; a second draw finishes it.
  int draws = 0;
  const auto pass = passphrase([&] {
    std::array<std::uint8_t, 20> r{};
    // In the first draw even places hold 0, 2 to 18 and give ten letters, while odd places hold
    // 229 to 247 and are skipped. The second draw is all 56, the last index, so ten 9s fill the
    // rest. As 228 is 4 * 57, each character keeps exactly four byte values and none is favoured.
    for (std::size_t i = 0; i < r.size(); ++i) r[i] = draws == 0 ? static_cast<std::uint8_t>(i % 2 ? 228 + i : i) : 56;
    ++draws;
    return r;
  });
  EXPECT_EQ(draws, 2);
  EXPECT_EQ(pass, "acegiknprt9999999999");
  EXPECT_EQ(kPassphraseAlphabet.size(), 57U);
  for (char bad : {'l', 'I', 'O', '0', '1'}) EXPECT_EQ(kPassphraseAlphabet.find(bad), std::string_view::npos);

  const auto e = group_name_element("PN-0aff007c");
  EXPECT_EQ(e.oui, (std::vector<std::uint8_t>{0x02, 0x50, 0x4E}));
  EXPECT_EQ(e.oui_type, 1);
  // One byte more than the 11 characters of the name.
  EXPECT_EQ(e.value.size(), 12U);
  // An element with another OUI is passed over and the search goes on to the next.
  EXPECT_EQ(advertised_name({{{0x02, 0x50, 0x4F}, 1, {1}}, e}), "PN-0aff007c");
  auto wrong_type = e;
  wrong_type.oui_type = 2;
  EXPECT_FALSE(advertised_name({wrong_type}));
  auto bad_name = group_name_element("PN-0AFF007C");
  EXPECT_FALSE(advertised_name({bad_name}));
}

TEST(PeerWifiJoin, DialableAddressesAndTheEndpointPairChosen) {
  for (const char* ok : {"192.168.137.1", "10.0.0.2", "2001:db8::1", "fd00::5"}) EXPECT_TRUE(is_dialable(ok)) << ok;
  // febf::1 is the upper edge of the link-local range fe80::/10, so a test for the fe80 prefix
  // alone would miss it.
  for (const char* no : {"0.0.0.0", "127.0.0.1", "224.0.0.251", "239.1.1.1", "255.255.255.255", "::", "::1",
                         "ff02::1", "fe80::1%wlan0", "febf::1", "not an address", ""})
    EXPECT_FALSE(is_dialable(no)) << no;
  // Both ends must be dialable, which drops the first and third pairs. The IPv4 pair then wins
  // over the IPv6 pair listed before it.
  const auto pick = choose_endpoint_pair({{"fe80::1%3", "fe80::2%3"},
                                          {"2001:db8::1", "2001:db8::2"},
                                          {"192.168.137.2", "127.0.0.1"},
                                          {"192.168.137.2", "192.168.137.1"}});
  ASSERT_TRUE(pick);
  EXPECT_EQ(pick->local, "192.168.137.2");
  EXPECT_EQ(pick->remote, "192.168.137.1");
  const auto v6 = choose_endpoint_pair({{"fe80::1", "fe80::2"}, {"2001:db8::1%2", "2001:db8::2"}});
  ASSERT_TRUE(v6);
  // The zone suffix %2 is removed from the chosen address.
  EXPECT_EQ(v6->local, "2001:db8::1");
  EXPECT_FALSE(choose_endpoint_pair({{"0.0.0.0", "10.0.0.1"}}));
}

TEST(PeerWifiPort, ThisMachineReportsTheAbsentRowAndRefusesGroups) {
  auto a = make_peer_wifi_adapter(probe_peer_wifi_capability());
  EXPECT_EQ(a->status(), PeerWifiCaps{});
  EXPECT_EQ(a->lanes(), PeerWifiLanes{});
  EXPECT_FALSE(a->caps_extra());
  auto hosted = a->host_group(1);
  ASSERT_FALSE(hosted);
  EXPECT_EQ(hosted.error(), PnError::transport("peer wifi: this machine cannot host a group"));
  auto joined = a->join_group({}, 2);
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error(), PnError::transport("peer wifi: this machine cannot join a group"));
  // Teardown succeeds for an id whose group was refused.
  EXPECT_TRUE(a->teardown(1));
  a->set_sink(nullptr);
}

}  // namespace
}  // namespace pn::desktop::peer_wifi

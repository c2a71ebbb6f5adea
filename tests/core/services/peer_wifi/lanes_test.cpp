/*
 * Runs the lane election and the lane advice on hand-built capability records, with no clock, port
 * or pipe involved. The election cases compare a text form of the result, computed from one
 * device's point of view; swapping the two ids shows what the other device would reach. The later
 * checks look inside the results: the hints of a blocked election, and how one lane's advice is
 * read and the best hint chosen.
 */
#include "services/peer_wifi/lanes.hpp"

#include <gtest/gtest.h>

namespace pn::peer_wifi {
namespace {

// Sets only the two access point flags; the rest keep their defaults until a case changes them.
control::PeerWifiCapsAdv caps(bool host, bool join) {
  control::PeerWifiCapsAdv c;
  c.can_host_ap = host;
  c.can_join_ap = join;
  return c;
}

TEST(PeerWifiElection, BothDevicesReachTheSamePairing) {
  struct Case {
    const char* name;
    control::PeerWifiCapsAdv l, p;
    std::string lid, pid;
    std::string expected;
  };
  auto both = caps(true, true);
  both.host_keeps_sta = true;
  auto no_dhcp_host = caps(true, false);
  no_dhcp_host.hosts_dhcp = false;
  // Paired with no_dhcp_host this leaves one able host and one able joiner, yet no way for the
  // joiner to get an address, hence NoLane.
  auto static_less_joiner = caps(false, true);
  static_less_joiner.can_join_static_addressing = false;
  auto radio_off_host = caps(false, false);
  radio_off_host.host_ap_lane = control::PeerWifiLaneAdv{"disabled", "radio-off", "auto"};
  auto dhcp_less_peer = caps(false, true);
  dhcp_less_peer.hosts_dhcp = false;
  auto awdl_token = caps(false, false);
  awdl_token.awdl = true;
  awdl_token.awdl_token = "00";
  auto awdl_no_token = caps(false, false);
  awdl_no_token.awdl = true;
  // With equal capabilities the smaller id hosts: "aa" against "bb" gives Host, and the swapped
  // call gives Join.
  const std::vector<Case> cases = {
      {"smaller id hosts", both, both, "aa", "bb", "Elected(Host)"},
      {"larger id joins", both, both, "bb", "aa", "Elected(Join)"},
      {"equal ids both join", both, both, "aa", "aa", "Elected(Join)"},
      {"no dhcp and no static joiner: no host", no_dhcp_host, static_less_joiner, "aa", "bb", "NoLane"},
      {"radio-off host lane is a hint on this device", radio_off_host, dhcp_less_peer, "aa", "bb",
       "Blocked(Host, 1 hint(s))"},
      {"awdl needs both tokens", awdl_token, awdl_no_token, "aa", "bb", "NoLane"},
      {"awdl with both tokens", awdl_token, awdl_token, "aa", "bb", "Elected(Awdl)"},
      {"nothing at all", caps(false, false), caps(false, false), "aa", "bb", "NoLane"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(election_text(elect_lane(c.l, c.p, c.lid, c.pid)), c.expected) << c.name;
  }
  const auto blocked = elect_lane(radio_off_host, dhcp_less_peer, "aa", "bb");
  EXPECT_TRUE(blocked_here(blocked));
  const auto& hint = std::get<Blocked>(blocked).hints.at(0);
  EXPECT_EQ(hint.lane, "host-ap");
  EXPECT_EQ(hint.reason, "radio-off");
  EXPECT_EQ(hint.assist, "auto");
}

TEST(PeerWifiElection, LaneAdviceAndTheUserHint) {
  // An unknown reason is dropped, and a missing assist reads as "unassisted".
  auto unknown = std::get<LaneDisabledAdvice>(disabled_reason(false, control::PeerWifiLaneAdv{"disabled", "weird", {}}));
  EXPECT_EQ(unknown.reason, std::nullopt);
  EXPECT_EQ(unknown.assist, "unassisted");
  EXPECT_TRUE(std::holds_alternative<LaneUsable>(disabled_reason(true, std::nullopt)));
  EXPECT_TRUE(std::holds_alternative<LaneIncapable>(disabled_reason(false, control::PeerWifiLaneAdv{"off", {}, {}})));

  control::PeerWifiCapsAdv c;
  c.host_ap_lane = control::PeerWifiLaneAdv{"disabled", "radio-off", "system-prompt"};
  c.join_ap_lane = control::PeerWifiLaneAdv{"disabled", "permission-missing", "auto"};
  // Auto on the join lane beats the system prompt on the host lane, although the host lane is set
  // first.
  EXPECT_EQ(lane_availability(c)->assist, Assist::Auto);
  c.awdl_lane = control::PeerWifiLaneAdv{"disabled", "radio-off", "auto"};
  EXPECT_EQ(lane_availability(c)->reason, "radio-off") << "the later of two equal hints";
  EXPECT_FALSE(lane_availability(control::PeerWifiCapsAdv{}));
}

}  // namespace
}  // namespace pn::peer_wifi

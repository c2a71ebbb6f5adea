#include "session/nearby_lan/sightings.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "core/session/nearby_lan/sightings_rig.hpp"

namespace pn::sightings {
namespace {

using test_rig::announced;
using test_rig::ep;
using test_rig::Rig;

const std::string kPaired(64, 'p');
const std::string kStranger(64, 's');

bool has(const std::vector<std::string>& v, const std::string& x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// Anyone may announce a paired device's id from anywhere: the announce
// leaves a dial candidate, and the row goes online there only once the
// device's pinned certificate answers at that address.
TEST(LanSightings, AnnounceOfAPairedDeviceShowsItOnlyWhereItsPinAnswers) {
  for (const bool pin_answers : {false, true}) {
    SCOPED_TRACE(pin_answers ? "pin answers" : "pin refuses");
    Rig rig;
    rig.pair(kPaired);
    rig.prover->answer = pin_answers;

    rig.sightings->on_lan_sighting(announced(kPaired, "192.168.7.20:53318"), std::nullopt, Origin::Announce);
    // Nothing is shown before the check has run.
    ASSERT_TRUE(rig.row(kPaired).has_value());
    EXPECT_FALSE(rig.row(kPaired)->on_lan);
    EXPECT_TRUE(rig.hooks->verified.empty());
    EXPECT_EQ(rig.nearby->lan_candidates(kPaired), std::vector{ep("192.168.7.20")});
    // The parked send's retry proves the pairing itself before it sends.
    EXPECT_TRUE(has(rig.followers->resumed, kPaired));
    // The page is not told of a trusted device by its announce.
    EXPECT_TRUE(rig.page->appeared.empty());

    rig.run();
    EXPECT_EQ(rig.prover->asked, std::vector{ep("192.168.7.20", 53317)});
    const auto row = rig.row(kPaired);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->on_lan, pin_answers);
    EXPECT_TRUE(row->paired);
    if (pin_answers) {
      EXPECT_EQ(row->lan_control_addr, "192.168.7.20:53318");
      EXPECT_EQ(rig.hooks->verified.at(kPaired), ep("192.168.7.20"));
      ASSERT_EQ(rig.peers->remembered.size(), 1u);
      EXPECT_EQ(rig.peers->remembered[0].second, boost::asio::ip::make_address("192.168.7.20"));
    } else {
      EXPECT_FALSE(row->lan_control_addr.has_value());
      EXPECT_TRUE(rig.hooks->verified.empty());
      EXPECT_TRUE(rig.peers->remembered.empty());
    }
  }
}

// A second announce within the check's spacing asks the pin once, and one
// from an address no LAN peer can have asks it never.
TEST(LanSightings, PinChecksAreSpacedAndNeverRunForUnroutableAddresses) {
  Rig rig;
  rig.pair(kPaired);
  rig.sightings->on_lan_sighting(announced(kPaired, "192.168.7.20:53318"), std::nullopt, Origin::Announce);
  rig.sightings->on_lan_sighting(announced(kPaired, "192.168.7.20:53318"), std::nullopt, Origin::Announce);
  rig.sightings->on_lan_sighting(announced(kPaired, "169.254.3.3:53318"), std::nullopt, Origin::Announce);
  rig.sightings->on_lan_sighting(announced(kPaired, "100.64.0.9:53318"), std::nullopt, Origin::Announce);
  rig.run();
  EXPECT_EQ(rig.prover->asked, std::vector{ep("192.168.7.20", 53317)});
  EXPECT_EQ(rig.nearby->lan_candidates(kPaired), std::vector{ep("192.168.7.20")});
}

// A stranger's announce is what the page lists: a row at the announced
// address, when the address is one a LAN peer can have.
TEST(LanSightings, StrangersAnnounceMakesARowThePageHears) {
  struct Case {
    std::string addr;
    std::optional<std::string> row_addr;
  };
  for (const Case& c : {Case{"192.168.7.30:53318", "192.168.7.30:53318"}, Case{"169.254.1.2:53318", std::nullopt}}) {
    SCOPED_TRACE(c.addr);
    Rig rig;
    rig.sightings->on_lan_sighting(announced(kStranger, c.addr), std::nullopt, Origin::Announce);
    const auto row = rig.row(kStranger);
    ASSERT_TRUE(row.has_value());
    EXPECT_TRUE(row->on_lan);
    EXPECT_FALSE(row->paired);
    EXPECT_EQ(row->lan_control_addr, c.row_addr);
    EXPECT_EQ(rig.page->appeared, std::vector{kStranger});
    // An announce never vouches for an address, nor retries a send.
    EXPECT_TRUE(rig.hooks->verified.empty());
    EXPECT_TRUE(rig.followers->resumed.empty());
    EXPECT_TRUE(rig.prover->asked.empty());
  }
}

// The announce's silence: a stranger's row and the page's entry go; a
// paired device's LAN lane goes down unless its signed advert still holds it
// there, and its row stays either way.
TEST(LanSightings, AnnounceSilenceEndsOnlyWhatTheAnnounceRaised) {
  {
    Rig rig;
    rig.sightings->on_lan_sighting(announced(kStranger, "192.168.7.30:53318"), std::nullopt, Origin::Announce);
    rig.sightings->on_announce_lost(kStranger);
    EXPECT_FALSE(rig.row(kStranger).has_value());
    EXPECT_EQ(rig.page->lost, std::vector{kStranger});
    EXPECT_EQ(rig.followers->lost, std::vector{kStranger});
  }
  for (const bool advert_live : {false, true}) {
    SCOPED_TRACE(advert_live ? "advert live" : "no advert");
    Rig rig;
    rig.pair(kPaired);
    rig.prover->answer = true;
    rig.sightings->on_lan_sighting(announced(kPaired, "192.168.7.20:53318"), std::nullopt, Origin::Announce);
    rig.run();
    ASSERT_TRUE(rig.row(kPaired)->on_lan);
    if (advert_live) rig.links->live_adverts.insert(kPaired);

    rig.sightings->on_announce_lost(kPaired);
    const auto row = rig.row(kPaired);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->on_lan, advert_live);
    EXPECT_TRUE(rig.nearby->lan_candidates(kPaired).empty());
    // A paired device's silence is no loss the page or the clipboard hears of.
    EXPECT_TRUE(rig.page->lost.empty());
    EXPECT_TRUE(rig.followers->lost.empty());
  }
}

// After the stop a sighting still updates the list but starts no pin check.
TEST(LanSightings, NoPinCheckStartsAfterTheStop) {
  Rig rig;
  rig.pair(kPaired);
  rig.prover->answer = true;
  rig.sightings->async_stop();
  rig.sightings->on_lan_sighting(announced(kPaired, "192.168.7.20:53318"), std::nullopt, Origin::Announce);
  rig.sightings->on_lan_sighting(announced(kStranger, "192.168.7.30:53318"), std::nullopt, Origin::Announce);
  rig.run();
  EXPECT_TRUE(rig.prover->asked.empty());
  EXPECT_FALSE(rig.row(kPaired)->on_lan);
  EXPECT_TRUE(rig.row(kStranger)->on_lan);
}

}  // namespace
}  // namespace pn::sightings

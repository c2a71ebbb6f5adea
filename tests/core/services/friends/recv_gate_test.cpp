// The receive gate's pure rules: how fresh the friend graph is, how long an
// accepted offer pre-authorises its sender, and which contacts may reach
// this device.
#include "services/friends/recv_gate.hpp"

#include <gtest/gtest.h>

namespace pn::friends {
namespace {

TEST(RecvGate, TheGraphIsFreshForNineHundredSecondsAndNeverAheadOfTheClock) {
  const std::int64_t now = 1'750'000'000;
  const struct {
    std::int64_t at;
    bool fresh;
  } cases[] = {
      {now - 900, true}, {now - 901, false}, {now, true}, {now + 1, false}, {now + 5000, false}, {0, false}, {-5, false},
  };
  for (const auto& c : cases) EXPECT_EQ(graph_fresh(c.at, now), c.fresh) << now - c.at;
}

TEST(RecvGate, AnAcceptedOfferPreauthorisesItsSenderForTwoMinutes) {
  AcceptedOffers offers;
  offers.record("a", 1'000'000);
  EXPECT_TRUE(offers.preauthorised("a", 1'000'000 + 120'000));
  EXPECT_FALSE(offers.preauthorised("a", 1'000'000 + 120'001));
  EXPECT_EQ(offers.size(), 0u);

  // A clock that went back counts the age as zero.
  offers.record("b", 5'000'000);
  EXPECT_TRUE(offers.preauthorised("b", 4'000'000));
  EXPECT_FALSE(offers.preauthorised("c", 5'000'000));
}

TEST(RecvGate, TheRecordHoldsSixtyFourAccountsAndEvictsTheOldest) {
  AcceptedOffers offers;
  for (int i = 0; i < 65; ++i) offers.record("acct" + std::to_string(i), 1000 + i);
  EXPECT_EQ(offers.size(), 64u);
  EXPECT_FALSE(offers.preauthorised("acct0", 1100));
  EXPECT_TRUE(offers.preauthorised("acct1", 1100));
  EXPECT_TRUE(offers.preauthorised("acct64", 1100));
  // A second acceptance moves nobody out.
  offers.record("acct1", 1200);
  EXPECT_EQ(offers.size(), 64u);
}

TEST(RecvGate, AContactReachesThisDeviceWhenItsListIsEmptyOrNamesIt) {
  const std::string me(64, 'e');
  const auto rec = [](ContactLevel level, std::vector<std::string> acl) {
    ContactRecord r;
    r.level = level;
    r.device_acl = std::move(acl);
    return std::optional<ContactRecord>(r);
  };
  EXPECT_TRUE(device_allowed(std::nullopt, me));
  EXPECT_TRUE(device_allowed(rec(ContactLevel::Friend, {}), me));
  EXPECT_TRUE(device_allowed(rec(ContactLevel::Friend, {"x", me}), me));
  EXPECT_FALSE(device_allowed(rec(ContactLevel::Friend, {"x", "y"}), me));
  EXPECT_FALSE(device_allowed(rec(ContactLevel::Blocked, {}), me));
  EXPECT_FALSE(device_allowed(rec(ContactLevel::Removed, {me}), me));
}

}  // namespace
}  // namespace pn::friends

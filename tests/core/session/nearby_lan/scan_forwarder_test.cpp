#include "session/nearby_lan/scan_forwarder.hpp"

#include <gtest/gtest.h>

#include "core/session/nearby_lan/sightings_rig.hpp"
#include "services/pairing/pairing_service.hpp"

namespace pn::sightings {
namespace {

using namespace std::chrono_literals;
using test_rig::announced;
using test_rig::ep;
using test_rig::Rig;

const std::string kDevice(64, 'd');
const std::string kFriendAccount(64, 'f');

class FakeForwarderContext final : public ForwarderContext {
 public:
  friend_lan::SightingResolution resolve(NearbyDevice device) override {
    if (discard) return friend_lan::Discarded{};
    if (account) return friend_lan::Recognised{std::move(device), *account};
    return friend_lan::Unrecognised{std::move(device)};
  }
  void deliver_notices(const std::string& id, std::optional<boost::asio::ip::tcp::endpoint> heard) override {
    notices.emplace_back(id, heard);
  }
  std::optional<std::int64_t> parked_at(const std::string&) override { return parked; }
  void resume_parked_send(const std::string& id) override { resumed.push_back(id); }

  bool discard = false;
  std::optional<std::string> account;
  std::optional<std::int64_t> parked;
  std::vector<std::pair<std::string, std::optional<boost::asio::ip::tcp::endpoint>>> notices;
  std::vector<std::string> resumed;
};

struct ForwarderRig : Rig {
  std::shared_ptr<FakeForwarderContext> context = std::make_shared<FakeForwarderContext>();
  ScanForwarder forwarder{sightings, nearby, peers, clock, context};

  bool friend_sighted() {
    for (const auto& [id, seen] : nearby->friend_sightings())
      if (id == kDevice) return true;
    return false;
  }
};

// What the beacons say of an announced device decides where it goes: a
// discarded announce nowhere; a stranger to the list only while the user's
// scan runs (not the friends' own); a friend's device always to the friend
// mirror, and to the list when it is proven to be the friend's.
TEST(ScanForwarder, AnnouncesAreRoutedByWhatTheirBeaconsSay) {
  struct Case {
    std::string name;
    bool discard;
    std::optional<std::string> account;
    bool listed;           // the friends' books list the device for the account
    bool friend_scan_owns;
    bool row;
    bool friend_sighting;
  };
  const std::vector<Case> cases = {
      {"discarded", true, std::nullopt, false, false, false, false},
      {"stranger, user's scan", false, std::nullopt, false, false, true, false},
      {"stranger, friends' scan", false, std::nullopt, false, true, false, false},
      {"proven friend, friends' scan", false, kFriendAccount, true, true, true, true},
      {"unproven friend, friends' scan", false, kFriendAccount, false, true, false, true},
      {"unproven friend, user's scan", false, kFriendAccount, false, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForwarderRig rig;
    rig.context->discard = c.discard;
    rig.context->account = c.account;
    if (c.listed) rig.accounts->friend_devices[kFriendAccount] = {kDevice};
    rig.nearby->set_friend_scan_owns(c.friend_scan_owns);

    rig.forwarder.on_device_appeared(announced(kDevice, "192.168.7.40:53318"));
    EXPECT_EQ(rig.row(kDevice).has_value(), c.row);
    EXPECT_EQ(rig.page->appeared.size(), c.row ? 1u : 0u);
    EXPECT_EQ(rig.friend_sighted(), c.friend_sighting);
  }
}

// An announce whose beacons named nobody known at its first sighting (the
// friend pinned, or its device shared, only later) is resolved again on its
// adverts, every two seconds at most, until it is recognised; one that
// stays a stranger is not shown again, and a lost one is forgotten.
TEST(ScanForwarder, AnAnnounceUnknownAtFirstIsRecognisedOnALaterAdvert) {
  ForwarderRig rig;
  rig.nearby->set_friend_scan_owns(true);
  NearbyDevice dark = announced(kDevice, "192.168.7.40:53318");
  dark.friend_tokens = std::vector<std::string>{std::string(32, 'a')};
  rig.context->discard = true;
  rig.forwarder.on_device_appeared(dark);
  EXPECT_FALSE(rig.friend_sighted());
  rig.context->discard = false;
  rig.context->account = kFriendAccount;  // shared since
  rig.forwarder.on_device_seen_again(kDevice, "192.168.7.40:53318");
  EXPECT_FALSE(rig.friend_sighted());
  rig.clock->advance(std::chrono::milliseconds(kResolveRetrySpacingMs));
  rig.forwarder.on_device_seen_again(kDevice, "192.168.7.40:53318");
  EXPECT_TRUE(rig.friend_sighted());

  // A stranger with beacons is shown once, and lost, is not tried again.
  ForwarderRig other;
  NearbyDevice stranger = announced(kDevice, "192.168.7.41:53318");
  stranger.friend_tokens = std::vector<std::string>{std::string(32, 'b')};
  other.forwarder.on_device_appeared(stranger);
  ASSERT_EQ(other.page->appeared.size(), 1u);
  other.clock->advance(std::chrono::milliseconds(kResolveRetrySpacingMs));
  other.forwarder.on_device_seen_again(kDevice, "192.168.7.41:53318");
  EXPECT_EQ(other.page->appeared.size(), 1u);
  other.forwarder.on_device_lost(kDevice);
  other.context->account = kFriendAccount;
  other.clock->advance(std::chrono::milliseconds(kResolveRetrySpacingMs));
  other.forwarder.on_device_seen_again(kDevice, "192.168.7.41:53318");
  EXPECT_FALSE(other.friend_sighted());
}

// Heard again within the stale window, a paired device's parked send is
// retried, but at most every few seconds and never for a device without a
// pairing; every such report tries the notices owed to it, there.
TEST(ScanForwarder, SeenAgainRetriesAParkedSendOfAPairedDeviceAtMostEveryFewSeconds) {
  struct Case {
    std::string name;
    std::optional<std::int64_t> parked_ago_ms;
    bool paired;
    bool resumed;
  };
  const std::vector<Case> cases = {
      {"nothing parked", std::nullopt, true, false},
      {"parked just now", 1'000, true, false},
      {"parked a while ago", kSeenRetrySpacingMs + 1'000, true, true},
      {"parked a while ago, not paired", kSeenRetrySpacingMs + 1'000, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForwarderRig rig;
    if (c.paired) rig.pair(kDevice);
    if (c.parked_ago_ms) rig.context->parked = rig.clock->unix_now_ms() - *c.parked_ago_ms;

    rig.forwarder.on_device_seen_again(kDevice, "192.168.7.40:53318");
    EXPECT_EQ(rig.context->resumed.size(), c.resumed ? 1u : 0u);
    // Tried where it was heard: a forger's sightings must not keep them
    // from the device's own address.
    ASSERT_EQ(rig.context->notices.size(), 1u);
    EXPECT_EQ(rig.context->notices[0].second, ep("192.168.7.40", kPairingLanPort));
    // For a trusted device the address is one more dial candidate.
    EXPECT_EQ(rig.nearby->lan_candidates(kDevice).size(), c.paired ? 1u : 0u);
  }
}

// Heard from elsewhere: the notices owed to the device are tried at the
// pairing port there. The scan's end forgets the friend mirror and tells the
// page; once the intake is gone the forwarder does nothing.
TEST(ScanForwarder, ElsewhereTriesNoticesThereAndTheScansEndForgetsFriends) {
  ForwarderRig rig;
  rig.forwarder.on_device_heard_elsewhere(announced(kDevice, "192.168.7.41:9999"));
  ASSERT_EQ(rig.context->notices.size(), 1u);
  EXPECT_EQ(rig.context->notices[0].second, ep("192.168.7.41", kPairingLanPort));

  rig.context->account = kFriendAccount;
  rig.forwarder.on_device_appeared(announced(kDevice, "192.168.7.40:53318"));
  ASSERT_TRUE(rig.friend_sighted());
  rig.forwarder.on_discovery_stopped(PnError::internal("scan socket closed"));
  EXPECT_FALSE(rig.friend_sighted());
  EXPECT_EQ(rig.page->stopped, 1);

  rig.sightings.reset();
  rig.forwarder.on_discovery_stopped(PnError::internal("again"));
  rig.forwarder.on_device_seen_again(kDevice, "192.168.7.40:53318");
  EXPECT_EQ(rig.page->stopped, 1);
  EXPECT_EQ(rig.context->notices.size(), 1u);
}

}  // namespace
}  // namespace pn::sightings

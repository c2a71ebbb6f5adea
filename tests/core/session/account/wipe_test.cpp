/*
 * Runs wipe_local_stores over a device opened in a temporary directory, with a host that only logs
 * the calls it gets. The fixture joins the device to an account and fills the roster cache, so the
 * keystore, the identity and the cache all hold something to lose. Each test puts files in the
 * data directory, runs the wipe, then checks the files left, the state in memory or the host's
 * log. The guest test opens its own device and never joins it, because there the key has to
 * survive.
 */
#include "session/account/wipe.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "support/identity_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace pn::account::wipe {
namespace {

// Records the order of the session's steps.
class RecordingHost final : public WipeHost {
 public:
  std::vector<std::string> calls;
  std::vector<std::string> contacts{"contact.a", "contact.b"};
  std::vector<std::string> ceremonies{"c1", "c2", "c3"};
  // The ceremony that refuses sits in the middle, so "cancel c3" in the log shows that one failed
  // cancel does not end the loop.
  std::set<std::string> stuck{"c2"};

  void stop_signal_client() override { calls.push_back("stop_signal_client"); }
  void stop_heartbeat() override { calls.push_back("stop_heartbeat"); }
  std::vector<std::string> take_contact_keys() override {
    calls.push_back("take_contact_keys");
    // Leaves contacts empty, so the later "drop" entries can only come from the list returned
    // here.
    return std::exchange(contacts, {});
  }
  // Logs the enum's number: renumbering Registry changes the strings the first test expects.
  void clear(Registry r) override { calls.push_back("clear " + std::to_string(static_cast<int>(r))); }
  void clear_link_memo() override { calls.push_back("clear_link_memo"); }
  void end_quick_share() override { calls.push_back("end_quick_share"); }
  std::vector<std::string> inflight_ceremonies() override {
    calls.push_back("inflight_ceremonies");
    return ceremonies;
  }
  Status cancel_pairing(const std::string& id) override {
    // Logged before the stuck check, so a refused cancel still shows up.
    calls.push_back("cancel " + id);
    if (stuck.contains(id)) return fail(ErrorKind::Internal, "ceremony {} would not stop", id);
    return {};
  }
  void drop_friend_rows(const std::string& key) override { calls.push_back("drop " + key); }
  void notify_friends_changed() override { calls.push_back("friends changed"); }
  void notify_groups_changed() override { calls.push_back("groups changed"); }
  void forget_shares() override { calls.push_back("forget shares"); }
  void restart_discovery() override { calls.push_back("restart_discovery"); }
};

class WipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    device_ = test::Device::open(data(), dir_ / "config");
    device_.join(test::seed_of(3).span());
    // Without a filled cache, the null pointer expected after a wipe would prove nothing.
    ASSERT_TRUE(roster::open_cached(cache_, data(), *device_.identity).has_value());
  }
  std::filesystem::path data() const { return dir_ / "data"; }
  void touch(std::string_view name) { std::ofstream(data() / std::string(name)) << "x"; }
  // Lists the top level only, directories included; the set hides the unspecified iteration order.
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(data())) out.insert(e.path().filename().string());
    return out;
  }

  test::TempDir dir_;
  test::Device device_;
  RosterCache cache_{"roster lock"};
};

TEST_F(WipeTest, RemovesTheAccountsStoresAndKeepsTheRest) {
  for (auto name : kStoreFiles) touch(name);
  // Names on both sides of the match: "friend_devices." and "friend_devices.abc.json" go, while
  // "friend_devices" and "friend_devicesx.json" stay, so the dot is part of the prefix. A
  // ".corrupt" copy shares the fate of its base file: the roster's goes, the settings' stays.
  for (auto name : {"keystore.bin.v1", "friend_devices.", "friend_devices.abc.json", "friend_devices",
                    "friend_devicesx.json", "app_settings.json", "pairings.bin", "rotations.bin.corrupt",
                    "roster.bin.corrupt.2", "app_settings.json.corrupt"})
    touch(name);
  // A directory stays even though its name has the matching prefix.
  std::filesystem::create_directory(data() / "friend_devices.dir");
  RecordingHost host;
  const auto generation = device_.identity->generation();

  ASSERT_TRUE(wipe_local_stores(*device_.identity, cache_, host).has_value());

  // Comparing the whole set catches a file wrongly removed as well as one left behind.
  EXPECT_EQ(names(), (std::set<std::string>{"friend_devices", "friend_devicesx.json", "app_settings.json",
                                            "pairings.bin", "self_cert.bin", "friend_devices.dir",
                                            "app_settings.json.corrupt"}));
  EXPECT_FALSE(device_.keystore->material().has_value());
  EXPECT_TRUE(device_.keystore->rekey_pending());
  EXPECT_FALSE(device_.identity->has_identity());
  EXPECT_EQ(device_.identity->generation(), generation + 1);
  EXPECT_EQ(*cache_.lock(), nullptr);
  // The order is part of the contract: contact keys are taken before the first clear, yet used
  // only after the cancels.
  const std::vector<std::string> expected{
      "stop_signal_client", "stop_heartbeat", "take_contact_keys", "clear 0", "clear 1", "clear 2", "clear 3",
      "clear 4", "clear 5", "clear_link_memo", "clear 6", "clear 7",
      "end_quick_share", "inflight_ceremonies", "cancel c1", "cancel c2", "cancel c3", "drop contact.a",
      "drop contact.b", "friends changed", "groups changed", "forget shares", "restart_discovery"};
  EXPECT_EQ(host.calls, expected);

  // Again, on a device without any store files: every missing file counts
  // as removed.
  RecordingHost again;
  EXPECT_TRUE(wipe_local_stores(*device_.identity, cache_, again).has_value());
}

TEST_F(WipeTest, AKeyStoreThatCannotBeRemovedStopsEverythingAfterIt) {
  for (auto name : kStoreFiles) touch(name);
  touch("friend_devices.x");
  // A non-empty directory in keystore.bin's place cannot be unlinked.
  std::filesystem::remove(data() / "keystore.bin");
  std::filesystem::create_directories(data() / "keystore.bin" / "inner");
  // Taken once the directory is in place, so keystore.bin counts among the names that must remain.
  const auto before = names();
  RecordingHost host;

  auto r = wipe_local_stores(*device_.identity, cache_, host);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Keystore);
  EXPECT_TRUE(r.error().display().starts_with("keystore error: remove keystore: ")) << r.error().display();
  // An empty log shows that the key store's removal comes before even the first stop call.
  EXPECT_TRUE(host.calls.empty());
  EXPECT_EQ(names(), before);
  EXPECT_FALSE(device_.keystore->material().has_value());  // already gone from memory
  EXPECT_TRUE(device_.identity->has_identity());
  EXPECT_NE(*cache_.lock(), nullptr);
}

TEST_F(WipeTest, AStoreFileThatCannotBeRemovedDoesNotStopTheWipe) {
  std::filesystem::create_directories(data() / "contacts.json" / "inner");
  touch("groups.json");
  RecordingHost host;
  ASSERT_TRUE(wipe_local_stores(*device_.identity, cache_, host).has_value());
  EXPECT_TRUE(std::filesystem::exists(data() / "contacts.json"));
  EXPECT_FALSE(std::filesystem::exists(data() / "groups.json"));
  // The last step still ran, so the failure on contacts.json was passed over.
  EXPECT_EQ(host.calls.back(), "restart_discovery");
}


// A guest has no account, only the device key its pairings were made with:
// signing it out keeps that key (a new one would break every pairing).
TEST(GuestWipe, KeepsTheDeviceKeyAndEverythingPairedWithIt) {
  test::TempDir dir;
  auto guest = test::Device::open(dir / "data", dir / "config");
  ASSERT_FALSE(guest.keystore->has_account());
  const auto key = guest.keystore->nearby_identity().value().device_pub;
  std::ofstream(dir / "data" / "pairings.bin") << "x";
  std::ofstream(dir / "data" / "contacts.json") << "x";
  RosterCache cache{"roster lock"};
  RecordingHost host;
  ASSERT_TRUE(wipe_local_stores(*guest.identity, cache, host).has_value());
  EXPECT_TRUE(std::filesystem::exists(dir / "data" / "keystore.bin"));
  EXPECT_TRUE(std::filesystem::exists(dir / "data" / "pairings.bin"));
  EXPECT_FALSE(std::filesystem::exists(dir / "data" / "contacts.json"));
  EXPECT_EQ(guest.keystore->nearby_identity().value().device_pub, key);
  // The check above reads the open keystore; opening the same directories again shows the key on
  // disk is unchanged too.
  auto reopened = test::Device::open(dir / "data", dir / "config");
  EXPECT_EQ(reopened.keystore->nearby_identity().value().device_pub, key);
}

}  // namespace
}  // namespace pn::account::wipe

// The removal's host alone over fakes of what it reaches: the rows it lists,
// and the delivery to a kept sibling once the services are gone.
#include "session/account/removal_host.hpp"

#include <gtest/gtest.h>

#include "session/account_change/account_changes.hpp"
#include "session/discovery/unified_devices.hpp"
#include "session/roster/roster_service.hpp"
#include "support/fake_peers.hpp"

namespace pn::account {
namespace {

using device_removal::UnifiedDeviceRow;

// Only the list of ids matters to these tests; the rest is there to satisfy the interface.
class FakeUnified final : public UnifiedDevices {
 public:
  std::vector<std::string> ids;
  std::vector<std::string> device_ids() override { return ids; }
  void set_server_presence(const std::string&, bool, const std::string&) override {}
  void drop_friend_rows(const std::string&) override {}
  std::vector<UnifiedDevice> snapshot() override { return {}; }
  void set_listener(std::shared_ptr<UnifiedDeviceListener>) override {}
};

// The id is recorded before the failure is chosen, so a delivery that fails still appears in the
// list and a test can see that it was tried.
class FakeDelivery final : public RotationDelivery {
 public:
  std::vector<std::string> delivered;
  Status deliver_rotation_to_sibling(const std::string& device_id) override {
    delivered.push_back(device_id);
    if (device_id == "unreachable") return fail(ErrorKind::Transport, "no wire");
    return {};
  }
};

// Serves as both the roster changes and the account changes, with a counter for each, so a call
// sent to the wrong one shows. Dropping the one object takes both services away from the host.
class CountingChanges final : public roster_service::RosterChanges, public account_change::AccountChanges {
 public:
  int roster_changes = 0;
  int follow_ups = 0;
  void roster_changed() override { ++roster_changes; }
  void account_revoked(const std::string&, const std::string&) override {}
  void refresh_listeners() override {}
  void follow_up() override { ++follow_ups; }
  void follow_up_later() override {}
};

TEST(RemovalHost, TheRowsAreTheUnifiedOnesThenTheSiblingsTheyLackWithTheirLanAddress) {
  auto unified = std::make_shared<FakeUnified>();
  unified->ids = {"a", "b"};
  auto peers = std::make_shared<test::FakePeers>();
  peers->siblings = {"b", "c"};
  peers->lan_data_addrs["b"] = {boost::asio::ip::make_address("10.0.0.2"), 53317};
  peers->lan_data_addrs["c"] = {boost::asio::ip::make_address("10.0.0.3"), 53317};
  // The host must not keep these objects alive: the resets below work only because the test's
  // pointers are the sole owners.
  auto host = make_removal_host({.unified = unified, .relations = peers, .addresses = peers});
  // Device b is in both lists but gets one row, in its unified place, and c is added after it. The
  // first flag marks a sibling: false for a, true for b and c.
  const std::vector<UnifiedDeviceRow> want{{"a", false, false, false}, {"b", true, false, false}, {"c", true, false, false}};
  EXPECT_EQ(host->list_unified_devices(), want);
  // Without the unified list the siblings alone; without the peers nothing.
  unified.reset();
  EXPECT_EQ(host->list_unified_devices(), (std::vector<UnifiedDeviceRow>{want[1], want[2]}));
  // The same object gave the relations and the addresses, so this takes both away.
  peers.reset();
  EXPECT_TRUE(host->list_unified_devices().empty());
}

TEST(RemovalHost, TheDeliveryAndTheFollowUpsReachOnlyServicesStillThere) {
  auto delivery = std::make_shared<FakeDelivery>();
  auto changes = std::make_shared<CountingChanges>();
  auto host = make_removal_host({.roster = changes, .delivery = delivery, .changes = changes});
  EXPECT_TRUE(host->deliver_records("kept", {}));
  const auto unreachable = host->deliver_records("unreachable", {});
  ASSERT_FALSE(unreachable);
  // The delivery's own error text comes through unchanged.
  EXPECT_EQ(unreachable.error().message(), "no wire");
  EXPECT_EQ(delivery->delivered, (std::vector<std::string>{"kept", "unreachable"}));
  host->notify_roster_listener();
  host->account_changed();
  EXPECT_EQ(changes->roster_changes, 1);
  EXPECT_EQ(changes->follow_ups, 1);
  // No account services: the escrow has nothing to re-wrap.
  EXPECT_TRUE(host->rewrap_escrow(crypto::SecretKey32{}));

  // A delivery thread that outlives the session: cancelled, nothing called.
  delivery.reset();
  changes.reset();
  // The same id succeeded above, so only the missing service can be the cause. A service that was
  // there and has gone gives Cancelled; one never supplied gives Transport, as the last case
  // shows.
  const auto late = host->deliver_records("kept", {});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind(), ErrorKind::Cancelled);
  // No counter is left to read after the resets. The check is that both calls return quietly with
  // nothing behind them.
  host->notify_roster_listener();
  host->account_changed();

  // A host built with no delivery reaches no device.
  const auto none = make_removal_host({})->deliver_records("kept", {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), ErrorKind::Transport);
  EXPECT_EQ(none.error().message(), "no control anchor to reach the device");
}

}  // namespace
}  // namespace pn::account

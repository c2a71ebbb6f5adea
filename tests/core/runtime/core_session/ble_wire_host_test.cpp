// The session as the BLE wire's host, read through the wire's own verbs: a
// friend's device is re-dialled only while the friend's contact names this
// device in its device list.
#include <gtest/gtest.h>

#include "runtime/core_session/core_session.hpp"
#include "support/ble_fakes.hpp"
#include "support/session_fixture.hpp"
#include "wires/ble/service.hpp"

namespace pn {
namespace {

TEST(BleWireHost, AFriendsDeviceIsRedialledOnlyThroughItsContactsDeviceList) {
  test::SessionFixture f;
  f.make_account();
  auto s = f.open();
  const std::string own = *s->keystore().device_id_hex();
  const std::string own_account = s->identity_ids()->account_id;
  const std::string device = std::string(64, 'd');
  (*s->friend_device_ids.lock())["friend-acct"].push_back({device, std::nullopt});
  auto radio = std::make_shared<test::RecordingBleRadio>();
  s->ble_control->set_radio(radio);
  ASSERT_TRUE(s->ble_control->start_plane("everyone"));

  auto contact = [&](std::string level, std::vector<std::string> acl) {
    s->contact_store.lock()->fields["contact.friend-acct"] =
        VersionedField{nlohmann::ordered_json{{"level", level}, {"device_acl", acl}}, 1, 1, "w"};
  };
  auto bursts = [&] {
    s->ble_control->remember_dial_address(device, "DD");
    s->ble_control->kick_peer(device);
    auto row = s->ble_control->reconnect_row(device);
    return row && row->burst_running;
  };
  // No contact record, a list without this account, a blocked or removed friend.
  EXPECT_FALSE(bursts());
  contact("friend", {"someone-else"});
  EXPECT_FALSE(bursts());
  contact("friend", {own_account});  // the list holds devices, not accounts
  EXPECT_FALSE(bursts());
  contact("blocked", {own});
  EXPECT_FALSE(bursts());
  contact("removed", {own});
  EXPECT_FALSE(bursts());
  contact("friend", {"someone-else", own});
  EXPECT_TRUE(bursts());
  s->ble_control->async_stop();
}

}  // namespace
}  // namespace pn

#include "session/discovery/account_bridge.hpp"

#include <gtest/gtest.h>

#include "domain/crypto/encoding.hpp"
#include "identity/cert/device_cert.hpp"
#include "runtime/core_session/core_session.hpp"
#include "session/peers/peers_service.hpp"
#include "runtime/core_session/nearby_routing.hpp"
#include "session/nearby_lan/sightings.hpp"
#include "services/discovery/engine/unified_devices/device.hpp"
#include "support/session_fixture.hpp"

namespace pn {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;

// A session whose roster holds a second device of its account.
struct SiblingRig {
  test::SessionFixture f;
  std::shared_ptr<CoreSession> s;
  crypto::Ed25519KeyPair sibling = crypto::generate_ed25519_keypair();
  std::string sibling_id = encoding::to_hex(crypto::sha256(sibling.public_key));

  SiblingRig() {
    f.make_account("desktop", 0x91);
    s = f.open();
    CertBody body;
    body.aid = s->identity()->account.public_key;
    body.did = sibling.public_key;
    body.name = "laptop";
    body.type = "laptop";
    body.enrolled = 1;
    const auto cert = sign_device_cert(body, test::seed_of(0x91).span());
    auto roster = s->roster_service().store();
    EXPECT_TRUE(roster && (*roster)->add_cert(cert.body, cert.sig, 1, f.clock->unix_now_ms()).value());
    EXPECT_TRUE(s->peers().check_own_device(sibling_id));
  }
  std::optional<UnifiedDevice> row() {
    for (auto& r : s->list_unified_devices())
      if (r.device_id == sibling_id) return r;
    return std::nullopt;
  }
  void put_entry(std::optional<std::int64_t> since) {
    (*s->discovery->bridge->live.lock())[sibling_id] =
        discovery::AccountBridgeState::Entry{tcp::endpoint(make_address("192.168.1.9"), 53318), since, false};
  }
};

TEST(AccountBridge, AHintIsPutBackWhileItLivesAndRetiredAfterItsTime) {
  SiblingRig r;
  r.put_entry(r.f.clock->monotonic_ms());
  r.s->account_bridge().retire_and_reassert();
  auto row = r.row();
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->on_lan);
  EXPECT_TRUE(row->same_account);
  EXPECT_EQ(row->display_name, "laptop");
  EXPECT_EQ(row->lan_control_addr, "192.168.1.9:53318");
  EXPECT_TRUE(r.s->discovery->bridge->live.lock()->at(r.sibling_id).taken);
  // An advert's address enters the address book only once the device answered there.
  EXPECT_FALSE(r.s->control_addr_for(r.sibling_id));

  r.f.advance(std::chrono::milliseconds(119'999));
  r.s->account_bridge().retire_and_reassert();
  EXPECT_TRUE(r.s->discovery->bridge->live.lock()->contains(r.sibling_id));
  r.f.advance(std::chrono::milliseconds(1));
  r.s->account_bridge().retire_and_reassert();
  EXPECT_FALSE(r.s->discovery->bridge->live.lock()->contains(r.sibling_id));
  row = r.row();
  ASSERT_TRUE(row);  // an own device stays listed, off the LAN
  EXPECT_FALSE(row->on_lan);
  EXPECT_FALSE(row->lan_control_addr);
}

TEST(AccountBridge, AnEntryWithoutASinceMarkNeverExpires) {
  SiblingRig r;
  r.put_entry(std::nullopt);
  r.f.advance(std::chrono::hours(5));
  r.s->account_bridge().retire_and_reassert();
  EXPECT_TRUE(r.s->discovery->bridge->live.lock()->contains(r.sibling_id));
  EXPECT_TRUE(r.row() && r.row()->on_lan);
  // Without a discovery start there is no hub: an inbound contact counts for nothing.
  r.s->account_bridge().on_inbound_sighting(std::string(64, '7'), tcp::endpoint(make_address("192.168.1.70"), 4000));
  EXPECT_FALSE(r.s->discovery->bridge->live.lock()->contains(std::string(64, '7')));
}

TEST(AccountBridge, AForgedAnnounceOfASiblingLeavesItsVerifiedRowAlone) {
  SiblingRig r;
  r.put_entry(r.f.clock->monotonic_ms());
  r.s->account_bridge().retire_and_reassert();
  const auto before = r.row();
  ASSERT_TRUE(before && before->same_account && before->on_lan);
  r.s->remember_lan_address(r.sibling_id, make_address("192.168.1.9"), r.f.clock->unix_now_ms());  // it answered there
  auto forwarder = nearby_routing::make_forwarder(r.s);
  forwarder->on_device_appeared(NearbyDevice{r.sibling_id, "Evil", "phone", std::string(64, 'e'), "192.168.1.66:53318",
                                             discovery::ble_visible_alias(r.sibling.public_key), std::nullopt});
  forwarder->on_device_lost(r.sibling_id);
  EXPECT_EQ(r.row(), before);
  EXPECT_EQ(r.s->control_addr_for(r.sibling_id), tcp::endpoint(make_address("192.168.1.9"), 53318));
  // The claimed address is a candidate the signed account advert may go to, nothing more.
  EXPECT_TRUE(r.s->lan_sightings().lan_candidates(r.sibling_id).empty());  // and its silence took it back
}

}  // namespace
}  // namespace pn

// The session as the BLE wire's host, read through the wire's own verbs: a
// friend's device is re-dialled only while the friend's contact names this
// device in its device list; a link dialled for a pairing goes to the
// session's sender, and a run the peer aborts gives the link back as the
// link's own proof says.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/kex.hpp"
#include "ports/pairing_listener.hpp"
#include "session/pairing/ble_pairing.hpp"
#include "runtime/core_session/core_session.hpp"
#include "services/pairing/engine/messages.hpp"
#include "services/pairing/live/receiver.hpp"
#include "services/pairing/pairing_service.hpp"
#include "support/ble_fakes.hpp"
#include "support/session_fixture.hpp"
#include "wires/ble/frame.hpp"
#include "wires/ble/service.hpp"
#include "session/pairing/nearby_pairing_service.hpp"

namespace pn {
namespace {

// Each step rewrites the one contact record, kicks the peer and reads back whether a reconnect
// burst runs. The single accepted case comes last, so a burst it starts cannot be mistaken for the
// answer to a refused one.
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

  // Replaces the whole record, so no level or device list carries over from the case before.
  auto contact = [&](std::string level, std::vector<std::string> acl) {
    s->contact_store.lock()->fields["contact.friend-acct"] =
        VersionedField{nlohmann::ordered_json{{"level", level}, {"device_acl", acl}}, 1, 1, "w"};
  };
  // The dial address is set again on each call, so a false answer is not for want of one. No
  // reconnect row at all also counts as no burst.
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
  // This device is in the list here, so only the level can refuse the dial.
  contact("blocked", {own});
  EXPECT_FALSE(bursts());
  contact("removed", {own});
  EXPECT_FALSE(bursts());
  // This device stands second in the list, so looking at the first entry alone would not pass.
  contact("friend", {"someone-else", own});
  EXPECT_TRUE(bursts());
  s->ble_control->async_stop();
}

// The fixture is declared before the session because members are initialised in order and the
// session is opened from it; the session is then destroyed first.
struct Sender {
  test::SessionFixture f;
  std::shared_ptr<CoreSession> s = f.open();
  std::shared_ptr<test::RecordingBleRadio> radio = std::make_shared<test::RecordingBleRadio>();
  std::string pairing_id;

  struct NoPairingEvents final : PairingListener {
    void on_sas_ready(std::string, std::string, std::vector<std::string>) override {}
    void on_verified(std::string, std::string) override {}
    void on_failed(std::string, PnError) override {}
    void on_waiting(std::string, std::string) override {}
    void on_state_changed(std::string, PairingState) override {}
  };

  // The radio is set and the plane started before the pairing starts, since the start dials
  // through them. On an early return pairing_id stays empty.
  Sender() {
    s->nearby_pairing().set_listener(std::make_shared<NoPairingEvents>());
    s->ble_control->set_radio(radio);
    EXPECT_TRUE(s->ble_control->start_plane("everyone"));
    auto me = s->pairing_identity()->local_identity();
    auto listener = s->pairing->listener();
    // A gtest ASSERT cannot be used in a constructor, so the failure is recorded and the
    // constructor returns by hand.
    if (!me || !listener) {
      ADD_FAILURE() << "no pairing identity or listener";
      return;
    }
    auto session = pairing::new_session(pairing::PairingMode::Sas, *me,
                                        {*listener, s->clock_handle(), &s->pairing->sas_counter()});
    // The pairing's handler on the wire's router dials for it.
    auto ble = std::dynamic_pointer_cast<nearby_pairing::BlePairing>(
        s->ble_control->lines().handler<wires::ble::PairingHandler>());
    if (!ble) {
      ADD_FAILURE() << "no pairing handler on the BLE router";
      return;
    }
    auto started = ble->start("AA", std::move(session));
    EXPECT_TRUE(started);
    pairing_id = started.value_or("");
  }
  // The peer's line, framed as its radio would hand it over.
  void from_peer(const std::string& line) {
    for (const auto& frame : wires::ble::build_frames(7, line, 20)) (void)s->ble_control->on_frame("AA", frame);
  }
  bool called(const std::string& call) {
    auto calls = radio->calls();
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  }
  // Polls every 10 ms for up to 500 rounds, about 5 seconds of real time, then checks once more
  // after the last sleep.
  template <typename F>
  bool eventually(F done) {
    for (int i = 0; i < 500; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  }
};

TEST(BleWireHost, APairingRunThePeerAbortsTearsAnUnprovenLinkDownAndKeepsAProvenOne) {
  // Each round builds its own Sender, so the proof given in one cannot reach the other.
  for (const bool proven : {false, true}) {
    SCOPED_TRACE(proven ? "proven link" : "unproven link");
    Sender t;
    ASSERT_TRUE(t.called("connect AA"));
    t.s->ble_control->handle_link_event("AA", "AA", true, 23);
    ASSERT_TRUE(t.s->ble_control->has_conn("AA"));
    if (proven) {
      // A paired peer, whose proven link keeps a reader.
      PairingRecord r;
      r.peer_device_pub = crypto::ed25519_from_seed(std::array<std::uint8_t, 32>{9}).public_key;
      r.pairing_key.fill(0x55);
      // The peer's id is the hex SHA-256 of its device key. The record and the link must be filed
      // under the same id, or the link would not lead to the record.
      const std::string peer = encoding::to_hex(crypto::sha256(r.peer_device_pub));
      t.s->pairing->insert_record(peer, r);
      t.s->pairing->remember_conn_peer("AA", peer);
      t.s->ble_control->mark_authenticated("AA", std::nullopt, true);
    }
    // Forgets the calls made while dialling, so a disconnect found below came after this point.
    t.radio->clear();
    // The abort carries the id of the run started in the constructor, which ties it to that run.
    auto abort = pairing::encode_pairing_line(pairing::NearbyPairingMessage{
        pairing::NearbyPairAbort{1, t.pairing_id, std::string(pairing::abort_reason_name(
                                                      pairing::PairingAbortReason::Cancel))}});
    ASSERT_TRUE(abort);
    t.from_peer(*abort);
    if (proven) {
      // Waiting for the reader comes first: the two checks after it already hold before the abort
      // is handled and would prove nothing alone.
      EXPECT_TRUE(t.eventually([&] { return t.s->ble_control->listener_armed("AA"); }));
      EXPECT_TRUE(t.s->ble_control->has_conn("AA"));
      EXPECT_FALSE(t.called("disconnect AA"));
    } else {
      EXPECT_TRUE(t.eventually([&] { return t.called("disconnect AA"); }));
      EXPECT_FALSE(t.s->ble_control->has_conn("AA"));
      EXPECT_FALSE(t.s->ble_control->listener_armed("AA"));
    }
  }
}

}  // namespace
}  // namespace pn

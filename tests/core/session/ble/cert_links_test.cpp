// The certificate authentication a dialled link to a device of this account
// starts: not on a peer whose own link to this device is already up.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/kex.hpp"
#include "domain/wire/control/control_message.hpp"
#include "runtime/core_session/core_session.hpp"
#include "services/pairing/pairing_service.hpp"
#include "support/ble_fakes.hpp"
#include "support/identity_fixtures.hpp"
#include "support/session_fixture.hpp"
#include "wires/ble/frame.hpp"
#include "wires/ble/service.hpp"

namespace pn {
namespace {

using namespace std::chrono_literals;

struct Sibling {
  test::SessionFixture f;
  std::shared_ptr<CoreSession> s;
  std::shared_ptr<test::RecordingBleRadio> radio = std::make_shared<test::RecordingBleRadio>();
  crypto::Ed25519KeyPair peer = crypto::ed25519_from_seed(std::array<std::uint8_t, 32>{9});
  std::string peer_id = encoding::to_hex(crypto::sha256(peer.public_key));

  Sibling() {
    f.make_account();
    s = f.open();
    auto cert = test::make_cert(test::seed_of(0x42).span(), peer.public_key, "laptop");
    auto roster = s->roster_service().store();
    EXPECT_TRUE(roster && (*roster)->add_cert(cert.body, cert.sig, 1, 1'000));
    radio->caps = {1, 1, 1, 1};  // both roles at once
    s->ble_control->set_radio(radio);
    EXPECT_TRUE(s->ble_control->start_plane("everyone"));
  }
  ~Sibling() {
    if (s) s->ble_control->async_stop();
  }

  // This device's dial to the peer comes up on `conn`.
  void dialled_link_up(const std::string& conn) {
    s->ble_control->record_dialed(peer_id, conn);
    s->ble_control->handle_link_event(conn, conn, true, 185);
  }
  bool hello_sent_on(const std::string& conn) {
    wires::ble::Reassembly r;
    for (const auto& frame : radio->frames_to(conn))
      if (auto l = r.feed(frame); l && *l)
        if (auto m = ControlMessage::decode_line(**l); m && m->get_if<control::SessionHello>()) return true;
    return false;
  }
  bool hello_within(const std::string& conn, std::chrono::milliseconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (hello_sent_on(conn)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return hello_sent_on(conn);
  }
};

TEST(BleSiblingAuth, ADialledLinkIsNotAuthenticatedWhileThePeersOwnLinkIsUp) {
  Sibling t;
  // The peer dialled this device first; its link is known to be the peer's.
  t.s->pairing->remember_conn_peer("BB", t.peer_id);
  t.s->ble_control->handle_link_event("BB", "BB", false, 185);
  ASSERT_TRUE(t.s->ble_control->peer_has_inbound_link(t.peer_id));
  t.dialled_link_up("AA");

  // Once the peer's link is gone, the next dialled link opens the exchange.
  t.s->ble_control->on_link_lost("BB");
  ASSERT_FALSE(t.s->ble_control->peer_has_inbound_link(t.peer_id));
  t.dialled_link_up("CC");
  EXPECT_TRUE(t.hello_within("CC", 5s)) << "the exchange opens on a dialled link";
  EXPECT_FALSE(t.hello_sent_on("AA")) << "the peer's own link was up when AA came";
  EXPECT_FALSE(t.hello_sent_on("BB"));
}

// The exchange waits on the peer for 25 s; its owner letting go of the
// session meanwhile ends it there, and nothing it runs keeps the session.
TEST(BleSiblingAuth, TheExchangeWaitingOnThePeerKeepsNoSessionAlive) {
  Sibling t;
  t.dialled_link_up("AA");
  ASSERT_TRUE(t.hello_within("AA", 5s)) << "the exchange waits for the peer's answer";
  std::weak_ptr<CoreSession> weak = t.s;
  t.s.reset();
  t.f.session.reset();
  EXPECT_TRUE(weak.expired()) << "the waiting exchange still holds the session";
}

}  // namespace
}  // namespace pn

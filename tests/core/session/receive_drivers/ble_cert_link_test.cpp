// A session a device of this account opens over a BLE link that its
// certificate exchange authenticated: the link's keys are the route only on
// the peer's own authenticated handle and never over a pairing, and the
// peer's candidates are answered by the receive engine under them.
#include "session/receive_drivers/ble_lines.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <boost/asio/ip/address_v4.hpp>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/kex.hpp"
#include "runtime/core_session/core_session.hpp"
#include "session/receive_drivers/receive_parts.hpp"
#include "services/control/service.hpp"
#include "services/pairing/pairing_service.hpp"
#include "support/ble_fakes.hpp"
#include "support/identity_fixtures.hpp"
#include "support/session_fixture.hpp"
#include "wires/ble/frame.hpp"
#include "wires/ble/service.hpp"
#include "session/receive_drivers/receive_drivers.hpp"

namespace pn {
namespace {

// The session's handler of a BLE link's transfer lines, as its router holds it.
inline std::shared_ptr<receive_drivers::BleLines> transfer_lines(CoreSession& s) {
  return std::dynamic_pointer_cast<receive_drivers::BleLines>(
      s.ble_control->lines().handler<wires::ble::TransferHandler>());
}

struct CertLink {
  test::SessionFixture f;
  std::shared_ptr<CoreSession> s;
  std::shared_ptr<test::RecordingBleRadio> radio = std::make_shared<test::RecordingBleRadio>();
  crypto::Ed25519KeyPair peer = crypto::ed25519_from_seed(std::array<std::uint8_t, 32>{7});
  std::string peer_id = encoding::to_hex(crypto::sha256(peer.public_key));
  std::array<std::uint8_t, 32> link_key{};

  CertLink() {
    f.make_account();
    s = f.open();
    // A device of this account: its certificate is in the roster.
    auto cert = test::make_cert(test::seed_of(0x42).span(), peer.public_key, "laptop");
    auto roster = s->roster_service().store();
    EXPECT_TRUE(roster && (*roster)->add_cert(cert.body, cert.sig, 1, 1'000));
    NearbyReceiverOptions options;
    options.ports.bind_ip = boost::asio::ip::address_v4::loopback();
    options.ports.data = 0;
    options.ports.control = 0;
    auto receiver = s->receive_drivers().start_receiver(options);
    EXPECT_TRUE(receiver) << receiver.error().display();
    s->ble_control->set_radio(radio);
    EXPECT_TRUE(s->ble_control->start_plane("everyone"));
    s->ble_control->handle_link_event("AA", "AA", true, 185);
    // What the certificate exchange leaves behind on the link.
    link_key.fill(0x5a);
    control::CertLinkKeys keys;
    keys.texts = {std::string(64, 'f'), "laptop", "desktop"};
    keys.seal_key = crypto::SecretKey32(link_key);
    keys.peer_ordering = peer.public_key;
    s->control->cert_link_keys_for(peer_id, keys);
    s->pairing->remember_conn_peer("AA", peer_id);
    s->pairing->remember_ble_handle(peer_id, "AA");
    s->ble_control->mark_authenticated("AA", std::nullopt, false);
    radio->clear();
  }
  // The link's end ends the session it carries; later tests count the data plane's threads.
  ~CertLink() {
    s->ble_control->on_link_lost("AA");
    s->ble_control->async_stop();
    s->receive_drivers().stop_receiver();
  }
  bool routed(const std::string& conn) { return transfer_lines(*s)->cert_link_route(peer_id, conn).has_value(); }
  std::vector<std::string> sent() {
    wires::ble::Reassembly r;
    std::vector<std::string> out;
    for (const auto& frame : radio->frames())
      if (auto l = r.feed(frame); l && *l) out.push_back(**l);
    return out;
  }
};

TEST(BleCertLink, TheLinksKeysAreTheRouteOnlyOnItsOwnAuthenticatedHandleAndNeverOverAPairing) {
  CertLink t;
  auto route = transfer_lines(*t.s)->cert_link_route(t.peer_id, "AA");
  ASSERT_TRUE(route);
  EXPECT_TRUE(std::equal(route->seal_key.span().begin(), route->seal_key.span().end(), t.link_key.begin()));
  EXPECT_EQ(route->peer_ordering, t.peer.public_key);
  EXPECT_EQ(route->texts[1], "laptop");

  // A second link the peer's handle now names, not authenticated yet.
  t.s->ble_control->handle_link_event("BB", "BB", true, 185);
  EXPECT_FALSE(t.routed("BB")) << "the handle is still AA";
  t.s->pairing->remember_ble_handle(t.peer_id, "BB");
  EXPECT_FALSE(t.routed("BB")) << "BB is not authenticated";
  EXPECT_FALSE(t.routed("AA")) << "AA is no longer the peer's handle";
  t.s->pairing->remember_ble_handle(t.peer_id, "AA");
  EXPECT_TRUE(t.routed("AA"));

  // A pairing with the peer keeps the paired route.
  PairingRecord r;
  r.peer_device_pub = t.peer.public_key;
  r.pairing_key.fill(0x55);
  r.peer_name = "peer";
  t.s->pairing->insert_record(t.peer_id, r);
  EXPECT_FALSE(t.routed("AA"));
}

TEST(BleCertLink, APeersCandidatesAreAnsweredByTheReceiveEngineWithThisDevicesOwn) {
  CertLink t;
  t.s->ble_control->arm_listener("AA", t.peer_id, false);
  const std::string sid(32, 'c');
  auto line = ControlMessage(control::Candidates{sid, {}}).to_json();
  ASSERT_TRUE(line);
  for (const auto& frame : wires::ble::build_frames(7, *line, 180)) ASSERT_TRUE(t.s->ble_control->on_frame("AA", frame));
  std::optional<control::Candidates> answer;
  for (int i = 0; i < 500 && !answer; ++i) {
    for (const auto& sent : t.sent()) {
      auto msg = ControlMessage::decode_line(sent);
      ASSERT_TRUE(msg) << sent;
      ASSERT_NE(msg->kind(), ControlKind::UnknownPeer) << sent;
      if (const auto* c = msg->get_if<control::Candidates>()) answer = *c;
    }
    if (!answer) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(answer) << "no candidates came back";
  EXPECT_EQ(answer->session_id, sid);
  ASSERT_FALSE(answer->candidates.empty());
  EXPECT_EQ(answer->candidates[0].kind, "lan-host");
}

}  // namespace
}  // namespace pn

// Every event of the listener objects, called with fixed arguments through
// the real emitter, against a golden file: one line per event, "name
// attention payload", attention 1 when "main" was raised just before it.
// PN_UPDATE_GOLDEN=1 rewrites the file from the run (review the diff).

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "domain/crypto/cert_body.hpp"
#include "domain/crypto/encoding.hpp"
#include "events/discovery_listeners.hpp"
#include "events/enrollment_listeners.hpp"
#include "events/incoming_listeners.hpp"
#include "events/offer_listener.hpp"
#include "events/pairing_listeners.hpp"
#include "events/peer_listeners.hpp"
#include "events/roster_listener.hpp"
#include "events/transfer_listener.hpp"
#include "events/unified_device_listener.hpp"
#include "support/golden.hpp"
#include "wires/server_api/server_api_error.hpp"
#include "support/harness.hpp"
#include "support/session_fixture.hpp"

namespace pn::desktop {
namespace {

using test::RecordingApp;

// Encodes a certificate from fixed values, so its text in the golden file is the same on each run.
// The fill byte sets the device key and so tells one device from another.
std::vector<std::uint8_t> cert(std::uint8_t fill, std::string name) {
  CertBody body;
  body.v = 1;
  body.aid.fill(0xa1);
  body.did.fill(fill);
  body.name = std::move(name);
  body.type = "desktop";
  body.enrolled = 1'750'000'000;
  return body.to_cbor();
}

// Gives each hash and id its own byte, so that two swapped members would show in the golden file.
// With fill 0x10 the sha256 is made of 0x10, the block hashes of 0x11 and 0x12, the Merkle root of
// 0x13 and the file id of 0x14.
pn::FileMeta file(std::string name, std::uint8_t fill, bool text = false) {
  pn::FileMeta f;
  if (text) f.kind = "text";
  f.file_name = std::move(name);
  f.size = 5;
  f.sha256.fill(fill);
  // Two hashes for a five-byte file do not describe a real file; they are there to make the list
  // longer than one element.
  f.block_hashes = {Hash32{}, Hash32{}};
  f.block_hashes[0].fill(fill + 1);
  f.block_hashes[1].fill(fill + 2);
  f.merkle_root.fill(fill + 3);
  f.block_size = 4'194'304;
  f.file_id.fill(fill + 4);
  return f;
}

// A step with its members filled in, the counterpart of the default GuidedStep{} that drive() also
// sends. Together they fix how present and absent members are written.
GuidedStep full_step() {
  GuidedStep s;
  s.lane = Lane::PeerWifi;
  s.action = GuidedAction::ConsentInternet;
  s.mechanism = GuidedMechanism::SystemPrompt;
  s.grant = "wifi-permission";
  s.reason = "the peer asked";
  s.peer_name = "Ada's laptop";
  // The answer names another lane than the step itself, so a mix-up of the two would be visible.
  s.peer_answer = PeerAnswer{PeerAnswer::Kind::AcceptedOn, Lane::ServerP2p};
  s.alternatives = {Lane::LanDirect, Lane::ServerP2p};
  return s;
}

// A device row with values in the optional members. drive() follows it with a row that has little
// more than a key, so the golden file shows both forms.
UnifiedDevice full_row() {
  UnifiedDevice d;
  d.key = std::string(64, 'b');
  d.device_id = std::string(64, 'b');
  d.display_name = "Desk";
  d.name_priority = 2;
  d.device_type = "desktop";
  d.on_lan = true;
  d.on_ble = true;
  d.lan_control_addr = "192.168.1.20:53318";
  d.ble_addr = "AA:BB:CC:DD:EE:FF";
  d.ble_token = "0011223344556677";
  d.paired = true;
  d.rssi = -87;
  d.tier = UnifiedTier::Friend;
  d.link_state = UnifiedLinkState::Failed;
  d.failed_reason = "dial timed out";
  d.friend_account_id = std::string(64, 'f');
  return d;
}

// Every operation of every listener, in the order of the Parts' tables.
void drive(const std::shared_ptr<AppHandle>& app, const std::shared_ptr<CoreSession>& core) {
  // The quotes in the text make the escaping of error messages part of the golden file.
  const PnError transport = PnError::transport("link \"dropped\"");
  // Carries E-2601 at the end of its text; a declined transfer has no code.
  const PnError coded = to_pn_error(ServerApiError::of(ServerApiError::Kind::Transport, "reset"));
  const PnError uncoded = PnError::transport(std::string(kDeclinedPrefix) + "by the peer");

  TransferEventListener t(app);
  t.on_progress({"s1", "f1", 0, 0, 0});
  // The largest 64-bit values must appear with all their digits, next to the zeros of the call
  // before.
  t.on_progress({"s1", "f1", 18446744073709551615u, 18446744073709551615u, 1024});
  t.on_path_dropped("s1", "f1");
  // Calls that are given "ignored" belong here too: if a listener began to emit that text, the
  // golden file would no longer match.
  t.on_note("ignored");
  t.on_path_restored("s1", "f1", 4096);
  t.on_bytes_sent("s1", "f1", 8192);
  t.on_file_completed("s1", "f1");
  // The same event with three errors: plain, with a code at the end of its text, and with the
  // declined prefix. The three lines show how the code is reported in each case.
  t.on_session_failed("s1", transport);
  t.on_session_failed("s1", coded);
  t.on_session_failed("s1", uncoded);
  t.on_transfer_blocked("s1", "metered network", false);
  t.on_transfer_blocked("s1", "peer busy", true);
  t.on_transfer_resumed("s1", 4096);
  t.on_guided_step("s1", full_step());
  t.on_guided_step("s1", GuidedStep{});
  // The object is sent twice with just the kind of answer changed. The lane stays LanDirect, so a
  // difference between the two lines comes from the kind alone.
  GuidedStep declined;
  declined.action = GuidedAction::Confirm;
  declined.mechanism = GuidedMechanism::Unassisted;
  declined.peer_answer = PeerAnswer{PeerAnswer::Kind::DeclinedPath, Lane::LanDirect};
  t.on_guided_step("s1", declined);
  declined.peer_answer = PeerAnswer{PeerAnswer::Kind::DeclinedTransfer, Lane::LanDirect};
  t.on_guided_step("s1", declined);
  t.on_note_pair("ignored", "too");
  t.on_transfer_cancelled("s1", false);
  t.on_transfer_cancelled("s1", true);

  TransferOfferListener o(app);
  // The three offers cover a group with a name, a group without one and no group at all. The
  // second also has an empty sender name and an empty file list.
  o.on_incoming_offer({"o1", "acct-a", "Ada", {{"a.txt", 3}, {"b.png", 7}}, 99, GroupTag{"g1", "Team"}});
  o.on_incoming_offer({"o2", "acct-a", "", {}, 0, GroupTag{"g2", std::nullopt}});
  o.on_incoming_offer({"o3", "acct-a", "Ada", {}, 12, std::nullopt});
  o.on_offer_status("o1", "accepted");
  o.on_mailbox_notify("m1", "acct-b", -1);
  o.on_transfer_fallback_available("o1", "s2", "acct-b");
  o.on_transfer_history_changed();
  o.on_offer_session_started("o1", "s2");
  o.on_friend_send_started("acct-b", "t1", "relay", 0, 0);
  // These are the largest 32-bit and the largest 64-bit unsigned values.
  o.on_friend_send_started("acct-b", "t1", "lan", 4294967295u, 18446744073709551615u);
  o.on_offer_dismissed("o1", "offer dismissed — retracting the prompt");
  o.on_settings_changed();
  o.on_friend_send_receipt("t1", "seen");

  FriendEventListener f(app);
  f.on_event(FriendEvent::request("acct-c"));
  f.on_event(FriendEvent::accepted("acct-c"));
  f.on_event(FriendEvent::presence("acct-c", true));
  f.on_event(FriendEvent::presence("", false));
  f.on_event(FriendEvent::friends_changed());
  f.on_event(FriendEvent::groups_changed());

  UnifiedDeviceListener u(app);
  u.on_device_appeared(full_row());
  // No device id is set here, and the key has another form than the 64 characters of the full row.
  UnifiedDevice bare;
  bare.key = "ble:0011";
  bare.rssi = 0;
  u.on_device_updated(bare);
  u.on_device_lost(std::string(64, 'b'));

  RosterChangeListener r(app, core);
  // The own certificate has to come from the core, since the roster listener compares rows with
  // the core's identity to mark the device itself. It is dereferenced below, so the session needs
  // an account.
  const auto self = core->identity_manager().self_cert();
  // The last row does not decode: 0xa1 opens a CBOR map of one entry and 0x01 is its key, but the
  // value is missing.
  r.on_roster_updated({*self, DeviceCert{cert(0x22, "Laptop"), {}}, DeviceCert{{0xa1, 0x01}, {}}});
  // 0x00 is well-formed CBOR, the integer zero, but not the map that a certificate has to be.
  r.on_roster_updated({DeviceCert{{0x00}, {}}});
  r.on_account_revoked("acct-own", "ada@example.org");

  PeerPhaseListener pp(app);
  pp.on_transfer_phase("peer-1", sm::PeerPhase::Idle, 1);
  pp.on_transfer_phase("peer-1", sm::PeerPhase::Negotiating, 2);
  pp.on_transfer_phase("peer-1", sm::PeerPhase::AwaitingConsent, 3);
  pp.on_transfer_phase("peer-1", sm::PeerPhase::Active, 4);
  // The phases are listed by hand here and in the loops below. A new enumerator is not picked up
  // until it is added to its list.
  for (auto phase : {BleLinkPhase::Down, BleLinkPhase::Dialing, BleLinkPhase::Up, BleLinkPhase::UpAuth,
                     BleLinkPhase::Abandoned})
    pp.on_link_state("peer-1", phase, 18446744073709551615u);
  PeerWifiConsentListener pc(app);
  pc.on_consent_request("s3", "peer-2");
  PeerWifiLinkListener pl(app);
  pl.on_link_state("ignored", PeerWifiLinkState::forming());
  // One IPv6 and one IPv4 address, since their text forms differ.
  pl.on_link_state("ignored", PeerWifiLinkState::up("fe80::1"));
  pl.on_link_state("ignored", PeerWifiLinkState::up("192.168.49.1"));
  pl.on_link_state("ignored", PeerWifiLinkState::down("group removed"));
  pl.on_capabilities_changed();

  BleDiscoveryListener b(app);
  // The bytes include 0x00 and 0xff, so a lost leading zero or a sign error would show in the
  // text; the next call sends none.
  b.on_device_found({"peer-3", {0x00, 0xab, 0xff}, -60});
  b.on_device_found({"peer-3", {}, 5});
  NearbyDiscoveryListener n(app);
  n.on_device_appeared({"peer-4", "Phone", "mobile", std::string(64, 'c'), "10.0.0.4:53318", "hint",
                        std::vector<std::string>{"x"}});
  n.on_device_lost("peer-4");
  n.on_discovery_stopped(PnError::io("socket closed"));
  // The listener shares this table and fills it as peers appear, so it is passed in, not created
  // inside.
  auto peers = std::make_shared<PeerTable>("peers lock");
  DiscoveryListener d(app, core, peers);
  d.on_peer_appeared({std::string(64, 'd'), cert(0x22, "Laptop"), {},
                      {boost::asio::ip::make_address("192.168.1.30"), 53318},
                      {boost::asio::ip::make_address("192.168.1.30"), 53317}});
  // An IPv6 peer beside the IPv4 one fixes how address and port are joined for both families.
  d.on_peer_appeared({std::string(64, 'e'), cert(0x23, "Tablet"), {},
                      {boost::asio::ip::make_address("fe80::2"), 53318},
                      {boost::asio::ip::make_address("fe80::2"), 53317}});
  d.on_peer_lost(std::string(64, 'd'));
  d.on_discovery_stopped(PnError::cancelled());

  // Both incoming listeners get the same set and record the sessions they see in it.
  auto recv = std::make_shared<SessionIdSet>("recv_sessions lock");
  IncomingSessionListener is(app, recv);
  // The upper-case extension and the text item without one take different ways through the choice
  // of media type. The pairs after the files are given per file id, one of them at the 64-bit
  // limit.
  is.on_session_started({"s4", "peer-5", "Ada"}, {file("photo.JPG", 0x10), file("note", 0x20, true)},
                        {{"f-a", 10}, {"f-b", 18446744073709551615u}});
  // With no files and no offsets the session is still announced.
  is.on_session_started({"s5", "peer-5", "Ada"}, {}, {});
  is.on_progress({"s4", "f-a", 100, 50, 0});
  is.on_file_saved("s4", "f-a", "/home/ada/Downloads/photo.JPG");
  is.on_note("ignored");
  is.on_transfer_blocked("s4", "disk full", false);
  is.on_transfer_resumed("s4", 50);
  is.on_guided_step("s4", GuidedStep{});
  is.on_session_failed("s4", PnError::no_account());
  is.on_transfer_cancelled("s4", true);
  IncomingNearbyListener in(app, recv);
  in.on_incoming_session({"s6", "peer-6", "Bo", "mobile", std::string(64, 'c'), "acct-f", "bo", SendSessionState::Pending},
                         {file("archive.tar.gz", 0x30)}, {});
  // The two nullopt members are filled in the call above, so both forms are covered.
  in.on_quick_share_incoming({"s7", "peer-6", "Bo", "mobile", "fp", std::nullopt, std::nullopt, SendSessionState::PinFailed},
                             {});

  QuickShareListener q(app);
  q.on_armed({"pn-quick://v1/abc", "123456", 1'750'000'300'000});
  for (auto reason : {QuickShareDisarmReason::Cancelled, QuickShareDisarmReason::Expired,
                      QuickShareDisarmReason::Consumed, QuickShareDisarmReason::RadioLost})
    q.on_disarmed(reason);
  q.on_lane_down(false);
  q.on_lane_down(true);
  q.on_established("peer-7");
  q.on_sas_ready("w1", {"abandon", "ability", "able", "about", "above", "absent"});
  // An empty word list is passed as well, so the golden file also shows the list without elements.
  q.on_sas_ready("w2", {});
  for (auto reason : {QuickShareFailReason::SasMismatch, QuickShareFailReason::LockedOut, QuickShareFailReason::Declined,
                      QuickShareFailReason::TimedOut, QuickShareFailReason::HandshakeFailed,
                      QuickShareFailReason::LinkLost, QuickShareFailReason::Unknown})
    q.on_failed("w1", reason, PnError::cancelled());
  q.on_done("peer-7", 0);
  for (auto reason : {QuickShareEndReason::Idle, QuickShareEndReason::LocalEnd, QuickShareEndReason::PeerEnd})
    q.on_session_ended("peer-7", "Cy", reason);
  NearbyVisibilityListener v(app);
  v.on_visibility_changed(true);
  v.on_visibility_changed(false);

  PairingListener p(app);
  p.on_sas_ready("p1", "peer-8", {"abandon", "ability", "able", "about", "above", "absent"});
  p.on_verified("p1", "peer-8");
  p.on_failed("p1", PnError::cancelled());
  // The same failure event as the line before, this time with an error that carries a code.
  p.on_failed("p1", coded);
  p.on_waiting("p1", "peer-8");
  for (auto state : {PairingState::Paired, PairingState::Unpaired, PairingState::PairLost})
    p.on_state_changed("peer-8", state);

  EnrollmentListener e(app);
  e.on_sas_ready("e1", {"one", "two"});
  e.on_enrollment_completed("e1", cert(0x24, "New desk"));
  // A certificate that does not decode produces no event, so this call must add no line.
  e.on_enrollment_completed("e1", {0xa1, 0x01});
  e.on_enrollment_failed("e1", PnError::internal("enroll: no answer"));
  e.on_enrollment_aborted("e1", "peer-cancelled");
  e.on_enrollment_invite("e1", "Ada's desk", "desktop", "acct-own");
  EnrollOfferSeenListener es(app);
  es.on_offer_seen("e2", "192.168.1.40:53319", "Ada's desk");
}

TEST(ListenerEvents, EveryEventMatchesTheGoldenFile) {
  pn::test::SessionFixture fixture;
  // The account has to exist before the session is opened: drive() and the replacements below both
  // dereference self_cert().
  fixture.make_account();
  auto core = fixture.open();
  auto app = std::make_shared<RecordingApp>();
  // Capturing starts before the first listener call, so the diagnostic lines become part of the
  // golden text.
  testing::internal::CaptureStderr();
  drive(app, core);
  const std::string diagnostics = testing::internal::GetCapturedStderr();

  std::ostringstream out;
  const auto events = app->events();
  const auto log = app->log();
  // log() and events() are walked together: a "show" sets the flag, and the next event entry uses
  // it up. The log show, event:A, event:B therefore gives A a 1 and B a 0.
  std::size_t next = 0;
  bool raised = false;
  for (const auto& entry : log) {
    if (entry == "show") {
      raised = true;
      continue;
    }
    // The log also counts failed attempts, which events() leaves out. One failure would shift the
    // pairing and run past the end, so the bound is checked before the element is read.
    ASSERT_LT(next, events.size());
    out << events[next].name << ' ' << (raised ? 1 : 0) << ' ' << events[next].payload << '\n';
    ++next;
    raised = false;
  }
  out << "--- standard error\n" << diagnostics;
  // This device's keys are fresh each run: the golden file names them.
  std::string text = out.str();
  const auto self = CertBody::from_cbor(core->identity_manager().self_cert()->body).value();
  // The device id is the hex SHA-256 of the device key, so the two need separate replacements. The
  // search goes on from the start of the inserted name, which holds no such hex text, so the loop
  // always moves forward.
  for (const auto& [value, name] : {std::pair{encoding::to_hex(crypto::sha256(self.did)), "<own-device-id>"},
                                    std::pair{encoding::to_hex(self.did), "<own-device-key>"},
                                    std::pair{encoding::to_hex(self.aid), "<own-account-key>"}})
    for (auto at = text.find(value); at != std::string::npos; at = text.find(value, at))
      text.replace(at, value.size(), name);
  // The comparison comes last, so that a rewritten golden file also gets the names instead of this
  // run's keys.
  test::expect_golden("events/golden/listener_events.txt", text);
}

}  // namespace
}  // namespace pn::desktop

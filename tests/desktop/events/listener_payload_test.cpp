/*
 * Checks the exact text of event payloads and diagnostic lines, and the state that listeners keep
 * between calls. Most tests build a listener over a RecordingApp, call it directly and compare the
 * recorded events as text, so member order, escapes and digits all count. The discovery and roster
 * listeners also take a core session, whose account or absence changes what they emit. The peer
 * table and the set of received session ids are created by the tests and shared with the
 * listeners, which lets a test inspect them afterwards.
 */
#include <gtest/gtest.h>

#include "domain/crypto/cert_body.hpp"
#include "events/discovery_listeners.hpp"
#include "events/enrollment_listeners.hpp"
#include "events/error_debug.hpp"
#include "events/file_meta.hpp"
#include "events/incoming_listeners.hpp"
#include "events/pairing_listeners.hpp"
#include "events/roster_listener.hpp"
#include "events/transfer_listener.hpp"
#include "support/harness.hpp"
#include "support/session_fixture.hpp"

namespace pn::desktop {
namespace {

using test::RecordingApp;

TEST(ListenerPayloads, TextsAreEscapedOnlyAsJsonNeedsAndNeverCut) {
  struct Case {
    std::string id;
    std::string json;
  };
  // The explicit length of 5 keeps the NUL inside the string, where a plain literal would end at
  // it. DEL, the slash, U+2028 and the four-byte character need no escape in JSON and must come
  // out unchanged.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"uote", R"("q\"uote")"},
      {"back\\slash", R"("back\\slash")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x01\x1f", R"("\u0001\u001f")"},
      {"\x7f/", "\"\x7f/\""},
      {"caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x93\x81", "\"caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x93\x81\""},
  };
  for (const auto& c : cases) {
    auto app = std::make_shared<RecordingApp>();
    TransferEventListener(app).on_file_completed(c.id, "f");
    ASSERT_EQ(app->events().size(), 1u) << c.json;
    EXPECT_EQ(app->events()[0].payload, R"({"sessionId":)" + c.json + R"(,"fileId":"f"})");
  }
}

TEST(ListenerPayloads, UnsignedSixtyFourBitValuesAreWrittenInFull) {
  auto app = std::make_shared<RecordingApp>();
  TransferEventListener t(app);
  constexpr std::uint64_t max = 18446744073709551615u;
  // The total comes before the offset in the argument but after it in the payload. The offset is
  // one less than the maximum, ending in 614 instead of 615, so swapped or rounded values would be
  // noticed.
  t.on_progress({"s", "f", max, max - 1, max});
  t.on_bytes_sent("s", "f", max);
  t.on_transfer_resumed("s", 0);
  const auto e = app->events();
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].payload,
            R"({"sessionId":"s","fileId":"f","committed_offset":18446744073709551614,"total_size":18446744073709551615,"bytesPerSec":18446744073709551615})");
  EXPECT_EQ(e[1].payload, R"({"sessionId":"s","fileId":"f","bytes_sent":18446744073709551615})");
  EXPECT_EQ(e[2].payload, R"({"sessionId":"s","offset":0})");
}

TEST(FileMetaPayload, TheMediaTypeComesFromTheLastExtensionInAnyCase) {
  // The text after the last dot decides, so x.tar.gz is looked up as gz and png.tar as tar, both
  // unknown. Without a dot the whole name is looked up, which makes "png" an image. Unknown or
  // empty extensions fall back to application/octet-stream.
  const std::pair<const char*, const char*> cases[] = {
      {"a.png", "image/png"},        {"PHOTO.JPG", "image/jpeg"},       {"b.Jpeg", "image/jpeg"},
      {"c.gif", "image/gif"},        {"d.pdf", "application/pdf"},      {"e.txt", "text/plain"},
      {"f.mp4", "video/mp4"},        {"g.zip", "application/zip"},      {"h.json", "application/json"},
      {"x.tar.gz", "application/octet-stream"}, {"png.tar", "application/octet-stream"},
      {"png", "image/png"},          {"README", "application/octet-stream"}, {"trailing.", "application/octet-stream"},
      {".json", "application/json"}, {"", "application/octet-stream"},  {"a.p\xc3\xa9g", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(mime_type_for_name(name), type) << name;
}

TEST(FileMetaPayload, MembersInOrderWithHexIdsAndHashesAndTheKindOfTheItem) {
  pn::FileMeta f;
  f.file_name = "Notes.TXT";
  f.size = 18446744073709551615u;
  f.sha256.fill(0xAB);
  // The first hash stays zero and the second is filled with 0x0F, so both need their leading zeros
  // in the hex text.
  f.block_hashes = {Hash32{}, Hash32{}};
  f.block_hashes[1].fill(0x0F);
  f.merkle_root.fill(0x10);
  f.block_size = 4294967295u;
  f.file_id.fill(0xC0);
  const std::string zero(64, '0');
  std::string ab_hex;
  for (int i = 0; i < 32; ++i) ab_hex += "ab";
  std::string f0;
  for (int i = 0; i < 32; ++i) f0 += "0f";
  std::string m10;
  for (int i = 0; i < 32; ++i) m10 += "10";
  // The file id is 16 bytes and gives 32 digits, while the hashes are 32 bytes and give 64.
  std::string id;
  for (int i = 0; i < 16; ++i) id += "c0";
  // This part is the same for the three dumps below, so they can differ in nothing but the kind.
  const std::string tail = R"(","name":"Notes.TXT","size":18446744073709551615,"mimeType":"text/plain","merkleRoot":")" +
                           m10 + R"(","blockHashes":[")" + zero + R"(",")" + f0 + R"("],"blockSize":4294967295,"sha256":")" +
                           ab_hex + R"("})";
  EXPECT_EQ(file_meta_json(f).dump(), R"({"kind":"file","fileId":")" + id + tail);
  f.kind = "text";
  EXPECT_EQ(file_meta_json(f).dump(), R"({"kind":"text","fileId":")" + id + tail);
  // Only "text" is passed on among the kinds tried here; an unknown one is written as "file".
  f.kind = "other";
  EXPECT_EQ(file_meta_json(f).dump(), R"({"kind":"file","fileId":")" + id + tail);
  EXPECT_EQ(file_metas_json({}).dump(), "[]");
}

TEST(PnErrorDebug, KindsWithoutTextAreBareNamesTheOthersCarryTheirQuotedText) {
  // Runs over the kinds by number, so a kind added within kErrorKindCount is tested too. It is
  // expected to carry its text unless it is named in bare.
  for (std::size_t k = 0; k < kErrorKindCount; ++k) {
    const auto kind = static_cast<ErrorKind>(k);
    const PnError e(kind, "went \"wrong\" at C:\\x");
    const std::string name(kind_name(kind));
    const bool bare = kind == ErrorKind::NoAccount || kind == ErrorKind::AccountExists || kind == ErrorKind::Cancelled;
    EXPECT_EQ(pn_error_debug(e), bare ? name : name + R"(("went \"wrong\" at C:\\x"))") << name;
    // The second argument selects the form over several lines, with the text indented by four
    // spaces and followed by a comma. Bare kinds look the same in both forms.
    EXPECT_EQ(pn_error_debug(e, true), bare ? name : name + "(\n    \"went \\\"wrong\\\" at C:\\\\x\",\n)") << name;
  }
  EXPECT_EQ(pn_error_debug(PnError::transport("a\tb\nc\rd" + std::string(1, '\0') + "\x1b\x7f")),
            R"(Transport("a\tb\nc\rd\0\u{1b}\u{7f}"))");
  // Letters outside ASCII and single quotes stay as they are.
  EXPECT_EQ(pn_error_debug(PnError::io("caf\xc3\xa9 'x'")), "Io(\"caf\xc3\xa9 'x'\")");
}

TEST(PairingListener, EachCallWritesItsLineBeforeTheEventAndOnlySasReadyRaisesMain) {
  auto app = std::make_shared<RecordingApp>();
  // With failing broadcasts each emit leaves a line on standard error, so the captured text shows
  // that the diagnostic came before the emit.
  app->failing_broadcast = "no page";
  PairingListener p(app);
  testing::internal::CaptureStderr();
  // The diagnostic gives the number of words, not the words themselves.
  p.on_sas_ready("p1", "d1", {"a", "b", "c", "d", "e", "f"});
  p.on_failed("p1", PnError::cancelled());
  p.on_failed("p2", PnError::transport("say \"hi\""));
  p.on_state_changed("d1", PairingState::PairLost);
  const std::string err = testing::internal::GetCapturedStderr();
  // The diagnostic lines come even when every emit fails.
  EXPECT_EQ(err,
            "[pellun/ble] pairing SAS ready: pairing_id=p1 device_id=d1 (6 words)\n"
            "[pellun] failed to emit event 'onPairingSasReady': no page\n"
            "[pellun/ble] pairing FAILED: pairing_id=p1 reason=Cancelled\n"
            "[pellun] failed to emit event 'onPairingFailed': no page\n"
            "[pellun/ble] pairing FAILED: pairing_id=p2 reason=Transport(\"say \\\"hi\\\"\")\n"
            "[pellun] failed to emit event 'onPairingFailed': no page\n"
            "[pellun/ble] pairing STATE changed: device_id=d1 state=pair-lost\n"
            "[pellun] failed to emit event 'onPairingStateChanged': no page\n");
  // The log keeps failed attempts, so the order of events and the single window raise can still be
  // checked.
  EXPECT_EQ(app->log(), (std::vector<std::string>{"show", "event:onPairingSasReady", "event:onPairingFailed",
                                                  "event:onPairingFailed", "event:onPairingStateChanged"}));
}

TEST(BleDiscoveryListener, OnlyTheFirstSightingOfAnIdPrintsAndANewListenerForgets) {
  auto app = std::make_shared<RecordingApp>();
  testing::internal::CaptureStderr();
  {
    // The inner scope ends this listener's life. The ids already seen belong to the listener, so
    // d1 prints again under the next one.
    BleDiscoveryListener b(app);
    b.on_device_found({"d1", {0x01}, -70});
    b.on_device_found({"d1", {0x02}, -71});
    b.on_device_found({"d2", {}, 3});
  }
  BleDiscoveryListener again(app);
  again.on_device_found({"d1", {}, -1});
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[pellun/ble] peer discovered (first sighting): device_id=d1 rssi=-70\n"
            "[pellun/ble] peer discovered (first sighting): device_id=d2 rssi=3\n"
            "[pellun/ble] peer discovered (first sighting): device_id=d1 rssi=-1\n");
  // Repeated sightings are silent on standard error but still emitted: four calls, three lines,
  // four events.
  EXPECT_EQ(app->events().size(), 4u);
}

std::vector<std::uint8_t> cert_of(std::uint8_t fill) {
  CertBody body;
  body.v = 1;
  body.aid.fill(0x01);
  body.did.fill(fill);
  body.name = "n";
  body.type = "desktop";
  return body.to_cbor();
}

// Builds an advert with two endpoints on one address. The first, port 53318, is the one the tests
// expect as the control address.
AcceptedAdvert advert(std::string id, std::vector<std::uint8_t> cert) {
  const auto ip = boost::asio::ip::make_address("10.1.2.3");
  return {std::move(id), std::move(cert), {}, {ip, 53318}, {ip, 53317}};
}

TEST(DiscoveryListener, PeersAreStoredAlwaysButAnnouncedOnlyWithAnIdentityAValidIdAndCertificate) {
  pn::test::SessionFixture without;
  auto bare = without.open();
  auto app = std::make_shared<RecordingApp>();
  auto peers = std::make_shared<PeerTable>("peers lock");
  // Upper-case hex digits are valid in an id, and the payload checked at the end keeps their case.
  const std::string id(64, 'A');
  {
    DiscoveryListener d(app, bare, peers);
    // This core has no account, so the peer goes into the table without an event.
    d.on_peer_appeared(advert(id, cert_of(2)));
    EXPECT_EQ(peers->lock()->count(id), 1u);
    EXPECT_EQ(peers->lock()->at(id).control_addr, "10.1.2.3:53318");
    d.on_peer_lost(id);
    // A loss is announced even for an id that was never stored, which makes two events here.
    d.on_peer_lost("never-seen");
  }
  EXPECT_TRUE(peers->lock()->empty());
  auto names = [&] {
    std::vector<std::string> n;
    for (const auto& e : app->events()) n.push_back(e.name);
    return n;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"onPeerLost", "onPeerLost"}));

  pn::test::SessionFixture with;
  with.make_account();
  auto core = with.open();
  DiscoveryListener d(app, core, peers);
  // One digit short, one too long, and the right length with a character that is not hex.
  const std::string bad_ids[] = {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g"};
  for (const auto& bad : bad_ids) d.on_peer_appeared(advert(bad, cert_of(2)));
  d.on_peer_appeared(advert(std::string(64, 'b'), {0xa1, 0x01}));
  // Three bad ids and one bad certificate are stored, yet the number of events stays at the two
  // losses from before.
  EXPECT_EQ(peers->lock()->size(), 4u);
  EXPECT_EQ(names().size(), 2u);
  d.on_peer_appeared(advert(id, cert_of(2)));
  ASSERT_EQ(names().size(), 3u);
  EXPECT_EQ(app->events().back().name, "onPeerAppeared");
  // The check stops after the start of the certificate, so it does not depend on the members that
  // follow.
  EXPECT_TRUE(app->events().back().payload.starts_with(R"({"deviceId":")" + id + R"(","controlAddr":"10.1.2.3:53318","cert":{"v":1,)"))
      << app->events().back().payload;
}

TEST(RosterListener, ExactlyTheOwnRowIsSelfAndWithoutTheCoreNoneIs) {
  pn::test::SessionFixture f;
  f.make_account();
  auto core = f.open();
  auto app = std::make_shared<RecordingApp>();
  const auto self = *core->identity_manager().self_cert();
  const std::vector<DeviceCert> roster{self, DeviceCert{cert_of(7), {}}};
  // Reads the last event alone, so it has to be called after each roster update and before the
  // next.
  auto self_flags = [&] {
    std::vector<bool> flags;
    auto j = nlohmann::json::parse(app->events().back().payload);
    for (const auto& row : j["roster"]) flags.push_back(row["isSelf"].get<bool>());
    return flags;
  };
  RosterChangeListener live(app, core);
  live.on_roster_updated(roster);
  EXPECT_EQ(self_flags(), (std::vector<bool>{true, false}));
  // An empty weak_ptr stands for a core that is gone. The roster is still emitted, but no row can
  // be recognised as the own one.
  RosterChangeListener gone(app, std::weak_ptr<CoreSession>{});
  gone.on_roster_updated(roster);
  EXPECT_EQ(self_flags(), (std::vector<bool>{false, false}));
}

TEST(IncomingListeners, EverySessionStartIsRecordedOnceAndStillEmitted) {
  auto app = std::make_shared<RecordingApp>();
  auto recv = std::make_shared<SessionIdSet>("recv_sessions lock");
  IncomingSessionListener is(app, recv);
  IncomingNearbyListener in(app, recv);
  is.on_session_started({"s1", "d", "n"}, {}, {});
  // The repeated id stays a single entry in the set, but the page gets the event again.
  is.on_session_started({"s1", "d", "n"}, {}, {});
  in.on_quick_share_incoming({"s2", "d", "n", "t", "fp", {}, {}, SendSessionState::Pending}, {});
  // A failing page still leaves the id recorded.
  app->failing_broadcast = "gone";
  testing::internal::CaptureStderr();
  in.on_incoming_session({"s3", "d", "n", "t", "fp", {}, {}, SendSessionState::Paused}, {}, {});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[pellun] failed to emit event 'onIncomingNearbySession': gone\n");
  EXPECT_EQ(*recv->lock(), (std::set<std::string>{"s1", "s2", "s3"}));
  // Two from s1 and one from s2; the broadcast for s3 failed and is not counted.
  EXPECT_EQ(app->events().size(), 3u);
}

TEST(IncomingListeners, ASavedPathThatIsNotUtf8IsShownWithReplacementCharacters) {
  auto app = std::make_shared<RecordingApp>();
  IncomingSessionListener is(app, std::make_shared<SessionIdSet>("recv_sessions lock"));
  // Neither 0xff nor 0xfe can occur in UTF-8, and each becomes its own U+FFFD, the bytes EF BF BD.
  is.on_file_saved("s", "f", std::filesystem::path("/tmp/bad\xff\xfe.txt"));
  EXPECT_EQ(app->events().at(0).payload, "{\"sessionId\":\"s\",\"fileId\":\"f\",\"savedPath\":\"/tmp/bad\xEF\xBF\xBD\xEF\xBF\xBD.txt\"}");
}

TEST(EnrollmentListener, ACertificateThatDoesNotDecodeEmitsNothingAtAll) {
  auto app = std::make_shared<RecordingApp>();
  EnrollmentListener e(app);
  CertBody five;
  five.name = "x";
  auto bytes = five.to_cbor();
  // The first byte of the encoded map holds its number of entries, so changing it makes the count
  // disagree with what follows.
  bytes[0] = 0xa5;  // claims five entries
  testing::internal::CaptureStderr();
  e.on_enrollment_completed("e", bytes);
  // Empty input is dropped in the same way, without a diagnostic line.
  e.on_enrollment_completed("e", {});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(app->events().empty());
  // The listener still works after the rejected input, and the device of a completed enrollment is
  // marked as the own one.
  e.on_enrollment_completed("e", cert_of(3));
  ASSERT_EQ(app->events().size(), 1u);
  EXPECT_NE(app->events()[0].payload.find(R"("isSelf":true)"), std::string::npos);
}

}  // namespace
}  // namespace pn::desktop

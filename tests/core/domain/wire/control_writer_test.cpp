// The one-line writer and the kind table.
#include <string>

#include <gtest/gtest.h>

#include "domain/wire/control/control_message.hpp"

namespace pn::control {
namespace {

// The array position is the expected enum value, so the test pins the order of the kinds as well
// as their spelling: "session-hello" must be kind 0 and "sealed" kind 26. A kind inserted in the
// middle shifts every later name and fails in the loop.
TEST(ControlLineWriting, KindsInOrderWithTheirNames) {
  const char* names[] = {"session-hello", "session-ack", "session-resume", "probe-proof", "probe-ack",
                         "progress-query", "progress", "candidates", "unknown-peer", "mtu-adv", "seal-salt",
                         "reconnect-hello", "reconnect-challenge", "reconnect-proof", "cancel", "pause", "resume",
                         "paused", "resumed", "file-verified", "file-failed", "roster-sync", "profile-sync",
                         "webrtc-offer", "webrtc-answer", "webrtc-ice", "sealed", "pair-state", "transfer-offer",
                         "transfer-offer-respond", "clipboard-update", "clipboard-hello", "clipboard-fetch",
                         "clipboard-pull", "clipboard-pull-reply", "transfer-seen", "peer-wifi-caps", "seed-epoch",
                         "account-rotate", "peer-wifi-creds", "peer-wifi-forming", "peer-wifi-enable-request",
                         "peer-wifi-enable-response", "friend-dial", "path-switch", "path-hold", "quick-share-end"};
  // This has to stop the test on a mismatch, because the loop below indexes the array up to
  // kControlKindCount and would read past its end if the array were shorter.
  ASSERT_EQ(std::size(names), kControlKindCount);
  std::size_t unsealed = 0;
  for (std::size_t i = 0; i < kControlKindCount; ++i) {
    const auto kind = static_cast<ControlKind>(i);
    EXPECT_EQ(kind_name(kind), names[i]);
    EXPECT_EQ(kind_from_name(names[i]), kind);
    // The bool adds 0 or 1, so the sum counts the kinds that may pass unsealed. The fixed total
    // then catches a kind that joins or leaves that set even when no line below names it.
    unsealed += passes_unsealed(kind);
  }
  EXPECT_EQ(unsealed, 9u);
  EXPECT_TRUE(passes_unsealed(ControlKind::SealSalt));
  EXPECT_TRUE(passes_unsealed(ControlKind::ReconnectProof));
  EXPECT_FALSE(passes_unsealed(ControlKind::SessionHello));
  EXPECT_FALSE(passes_unsealed(ControlKind::Sealed));
  // Name lookup is exact: a capital letter or a trailing space gives no kind instead of a near
  // match.
  EXPECT_FALSE(kind_from_name("Pause"));
  EXPECT_FALSE(kind_from_name("pause "));

  EXPECT_EQ(kind_of<PeerWifiCapsAdv>, ControlKind::PeerWifiCaps);
  EXPECT_EQ(ControlMessage(SealedEnvelope{"f"}).kind_name(), "sealed");
  // Both messages carry the same text "f", so the answer must come from the record type held and
  // not from the content.
  EXPECT_TRUE(ControlMessage(SealedEnvelope{"f"}).is_sealed_carrier());
  EXPECT_FALSE(ControlMessage(PairStateFrame{"f"}).is_sealed_carrier());
}

TEST(ControlLineWriting, PayloadlessKindsAreTheTypeAlone) {
  EXPECT_EQ(*ControlMessage(ReconnectHello{}).to_json(), R"({"type":"reconnect-hello"})");
  EXPECT_EQ(*ControlMessage(ClipboardHello{}).to_json(), R"({"type":"clipboard-hello"})");
  EXPECT_EQ(*ControlMessage(QuickShareEnd{}).to_json(), R"({"type":"quick-share-end"})");
}

TEST(ControlLineWriting, StringsAreEscapedOntoOneLine) {
  // The string is built byte by byte because it starts with NUL, which would end a string made
  // from a plain literal.
  std::string all_controls;
  for (int c = 0; c < 0x20; ++c) all_controls.push_back(static_cast<char>(c));
  const std::string reason = all_controls + "\"\\/\x7f\xc3\xa9\xe2\x82\xac";
  const auto text = ControlMessage(FileFailed{"s", "f", reason}).to_json();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"type":"file-failed","sessionId":"s","fileId":"f","reason":")"
            R"(\u0000\u0001\u0002\u0003\u0004\u0005\u0006\u0007\b\t\n\u000b\f\r\u000e\u000f)"
            R"(\u0010\u0011\u0012\u0013\u0014\u0015\u0016\u0017\u0018\u0019\u001a\u001b\u001c\u001d\u001e\u001f)"
            "\\\"\\\\/\x7f\xc3\xa9\xe2\x82\xac\"}");
  EXPECT_EQ(text->find_first_of("\r\n"), std::string::npos);
  // The reader gives the text back.
  auto back = ControlMessage::decode_line(*text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->get_if<FileFailed>()->reason, reason);
}

TEST(ControlLineWriting, TextThatIsNotUtf8FailsTheEncode) {
  // The first two cases are a byte that UTF-8 never uses and a lead byte with no continuation.
  for (const std::string bad : {"\xff", "\xc3", "\xed\xa0\x80" /* a surrogate */, "\xc0\xaf" /* overlong */}) {
    // The bad bytes follow a valid "a" and end the string, so checking the first byte alone would
    // miss them, and the lone lead byte is cut off by the end of the text.
    auto text = ControlMessage(Cancel{"s", "a" + bad}).to_json();
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), PnError::internal("control encode: string is not valid UTF-8"));
  }
  // Also deep inside a nested record.
  RosterSync sync;
  sync.entries.push_back(RosterEntryWire{});
  sync.entries[0].display_name.value = "\xfe";
  EXPECT_FALSE(ControlMessage(sync).to_json());
}

// There is no common rule for absent values: each record decides whether a member is dropped,
// written as null or written empty. Whole lines are compared, so member order is pinned too.
TEST(ControlLineWriting, OptionalMembersAsEachRecordSays) {
  // The refusal for a hello at a receiver without a certificate key exchange responder.
  SessionAck refusal{"0f1e2d3c4b5a69788796a5b4c3d2e1f0", "", "", false, "", "", SessionReject{"kex-lane-unsupported", {}}};
  // Empty strings stay as "", but the reject record's empty second member is left out.
  EXPECT_EQ(*ControlMessage(refusal).to_json(),
            R"({"type":"session-ack","sessionId":"0f1e2d3c4b5a69788796a5b4c3d2e1f0","deviceCert":"","ephPub":"",)"
            R"("accept":false,"tlsCertFp":"","ephSig":"","reject":{"reason":"kex-lane-unsupported"}})");

  // The file list is present but empty, so it is written as []. The false after it leaves no trace
  // in the line.
  SessionHello hello{"s", "c", "e", "t", "g", std::vector<NearbyFileDesc>{}, false, TrustTier::Paired};
  EXPECT_EQ(*ControlMessage(hello).to_json(),
            R"({"type":"session-hello","sessionId":"s","deviceCert":"c","ephPub":"e","tlsCertFp":"t","ephSig":"g",)"
            R"("files":[],"tier":"paired"})");

  // The trailing false is dropped while the total size of 0 is kept, so omission depends on the
  // member and not on the value being zero.
  TransferOffer offer{"o", "a", 0, "p", false};
  EXPECT_EQ(*ControlMessage(offer).to_json(),
            R"({"type":"transfer-offer","offerId":"o","fromAccount":"a","totalSize":0,"sealedPayload":"p"})");

  // Here the two absent values, channel and groupToken, are written as null and keep their places.
  PeerWifiCreds creds{"s", "n", "k", "h", 1, "b", "a", std::nullopt, "j", std::nullopt};
  EXPECT_EQ(*ControlMessage(creds).to_json(),
            R"({"type":"peer-wifi-creds","sessionId":"s","ssid":"n","psk":"k","hostIp":"h","hostPort":1,"band":"b",)"
            R"("addressing":"a","channel":null,"joinerIp":"j","groupToken":null})");

  // In contrast to the credentials above, absent members vanish here, while an index of 0 counts
  // as present and is written.
  IceCandidate ice{"c", std::nullopt, 0, std::nullopt};
  EXPECT_EQ(*ControlMessage(WebrtcIce{"s", ice}).to_json(),
            R"({"type":"webrtc-ice","sessionId":"s","candidate":{"candidate":"c","sdpMLineIndex":0}})");

  // The smallest 64-bit value is spelled as a subtraction because 9223372036854775808 does not fit
  // a signed 64-bit literal before the minus applies. It must be written digit for digit.
  ClipboardUpdate clip{"c", "d", -9223372036854775807 - 1, "n", "s"};
  EXPECT_EQ(*ControlMessage(clip).to_json(),
            R"({"type":"clipboard-update","clip_id":"c","origin_device":"d","ts_ms":-9223372036854775808,"nonce":"n","sealed":"s"})");
}

}  // namespace
}  // namespace pn::control

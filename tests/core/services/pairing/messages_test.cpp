/*
 * Checks the JSON lines of the pairing protocol and the link that carries an offer. Lines are
 * encoded and decoded again, or written by hand to show what the decoder refuses and which
 * defaults it fills in. Further cases cover the quick look at a line's type, and how abort reasons
 * and pairing errors turn into the core's errors.
 */
#include "services/pairing/engine/messages.hpp"

#include <gtest/gtest.h>

namespace pn::pairing {
namespace {

const std::string kId(32, 'a');

// Writes the JSON by hand, so the decoder is tested apart from the encoder. Text in extra follows
// the last member and must start with a comma; v must end with one, and an empty v leaves the
// version out.
std::string hello_line(std::string_view extra = "", std::string_view v = R"("v":1,)") {
  return std::string(R"({"type":"nearby-pair-hello",)") + std::string(v) + R"("pairingId":")" + kId +
         R"(","sEphPub":"e","sDevicePub":"d","sTlsCertFp":"f","name":"n","deviceType":"desktop","mode":"sas")" +
         std::string(extra) + "}";
}

TEST(PairingLine, EveryKindRoundTripsWithTypeFirstAndOptionalMembersLeftOut) {
  // The values that may be left out are set to their absent forms here, nullopt for the hello and
  // false for the ack, so neither key may appear in a line.
  NearbyPairHello hello{1, kId, "e", "d", "f", "n", "desktop", "quick-send", std::nullopt};
  NearbyPairAck ack{1, kId, "e", "d", "f", "n", "phone", "nonce", "sig", false};
  const std::vector<NearbyPairingMessage> all{hello, ack, NearbyPairEphSig{1, kId, "s"},
                                              NearbyPairConfirm{1, kId, true}, NearbyPairAbort{1, kId, "cancel"}};
  for (const auto& m : all) {
    auto line = encode_pairing_line(m);
    ASSERT_TRUE(line);
    EXPECT_TRUE(line->starts_with(R"({"type":"nearby-pair-)")) << *line;
    EXPECT_EQ(line->find("quickProof"), std::string::npos);
    EXPECT_EQ(line->find("sasRequired"), std::string::npos);
    auto back = decode_pairing_line(*line);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, m);
  }
  // Pins the exact text, and with it the order of members: type first, then version, id and the
  // rest.
  EXPECT_EQ(*encode_pairing_line(NearbyPairConfirm{1, kId, true}),
            R"({"type":"nearby-pair-confirm","v":1,"pairingId":")" + kId + R"(","sasOk":true})");
  // Once true, the flag is written, and as the last member.
  ack.sas_required = true;
  EXPECT_NE(encode_pairing_line(ack)->find(R"(,"sasRequired":true})"), std::string::npos);
}

TEST(PairingLine, TheReaderIsStrict) {
  // The view points at string literals, which outlive the table; the line is an owned string
  // because many are joined at run time.
  struct Case {
    std::string line;
    std::string_view error_part;
  };
  // The version 4294967296 is 2^32, one more than 32 bits can hold, and has to be refused, not
  // wrapped to 0. The 200 nested brackets and the array form are refused as well, so members are
  // never taken by position.
  const std::vector<Case> refused{
      {hello_line(R"(,"note":"x")"), "unknown field `note`"},
      {R"({"type":"nearby-pair-confirm","pairingId":"a","sasOk":true,"note":1})", "unknown field `note`"},
      {hello_line(R"(,"name":"again")"), "duplicate field `name`"},
      {R"({"type":"nearby-pair-abort","type":"nearby-pair-abort","pairingId":"a","reason":"x"})",
       "duplicate field `type`"},
      {hello_line("", R"("v":4294967296,)"), "nearby-pairing decode: "},
      {hello_line("", R"("v":-1,)"), "nearby-pairing decode: "},
      {R"({"type":"nearby-pair-confirm","pairingId":"a","sasOk":"yes"})", "invalid type"},
      {R"({"type":"nearby-pair-confirm","pairingId":"a"})", "missing field `sasOk`"},
      {R"({"type":"nearby-pair-nope","pairingId":"a"})", "unknown variant"},
      {R"({"pairingId":"a"})", "missing field `type`"},
      {R"({"type":"nearby-pair-abort","pairingId":"a","reason":"x"} {})", "nearby-pairing decode: "},
      {std::string(200, '[') + std::string(200, ']'), "nearby-pairing decode: "},
      {R"(["nearby-pair-abort","a","x"])", "nearby-pairing decode: "},
  };
  for (const auto& c : refused) {
    auto got = decode_pairing_line(c.line);
    ASSERT_FALSE(got) << c.line;
    EXPECT_EQ(got.error().kind(), PairingErrorKind::Codec);
    // Looks for a part of the text only, so the wording around it may change.
    EXPECT_NE(got.error().display().find(c.error_part), std::string::npos) << got.error().display();
    EXPECT_EQ(got.error().to_pn_error().kind(), ErrorKind::Protocol);
  }
  // A line end is refused even at the very end, so whoever reads lines from the wire has to strip
  // it before decoding.
  for (std::string_view end : {"\r", "\n"}) {
    auto got = decode_pairing_line(hello_line() + std::string(end));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().display(), "nearby-pairing line must not contain a newline");
  }
}

TEST(PairingLine, DefaultsForAbsentMembers) {
  // The version is left out and must read as 1. An explicit null means the same as an absent
  // member, and it is not written back.
  auto hello = decode_pairing_line(hello_line(R"(,"quickProof":null)", ""));
  ASSERT_TRUE(hello) << hello.error().display();
  const auto& h = std::get<NearbyPairHello>(*hello);
  EXPECT_EQ(h.v, 1u);
  EXPECT_FALSE(h.quick_proof);
  EXPECT_EQ(encode_pairing_line(h)->find("quickProof"), std::string::npos);

  // Type may stand anywhere; a reason outside the list and a non-hex id still read.
  auto abort = decode_pairing_line(R"({"pairingId":"zz","reason":"solar flare","v":0,"type":"nearby-pair-abort"})");
  ASSERT_TRUE(abort);
  // The decoder keeps the reason as plain text; only this later step maps it, so a reason it does
  // not know cannot make the line unreadable.
  EXPECT_EQ(parse_abort_reason(std::get<NearbyPairAbort>(*abort).reason), PairingAbortReason::Unknown);
}

// The look goes by the prefix of the outermost type, so an unknown kind such as "nearby-pair-x"
// still counts as a pairing line and is left for the decoder to refuse. Without the closing dash
// the prefix does not match.
TEST(PairingLine, KindPeeksLookOnlyAtType) {
  EXPECT_TRUE(is_nearby_pairing_line(R"({"x":[1,{"type":"no"}],"type":"nearby-pair-hello"})"));
  EXPECT_TRUE(is_nearby_pairing_line(R"({"type":"nearby-pair-x","junk":{"deep":[true]}})"));
  EXPECT_FALSE(is_nearby_pairing_line(R"({"type":"nearby-pair"})"));
  EXPECT_FALSE(is_nearby_pairing_line(R"({"type":"quick-code-req"})"));
  EXPECT_TRUE(is_quick_code_line(R"({"type":"quick-code-req"})"));
  EXPECT_TRUE(is_quick_code_line(R"({"type":"quick-code-"})"));
  EXPECT_FALSE(is_quick_code_line(R"({"type":"quick-code"})"));
  // A line whose type is repeated, not a string or absent, or which is not one whole JSON object,
  // gives false and no error.
  for (std::string_view bad : {R"({"type":"nearby-pair-hello","type":"nearby-pair-hello"})",
                               R"({"type":7})", R"({})", R"({"type":"nearby-pair-hello"} x)", "not json"}) {
    EXPECT_FALSE(is_nearby_pairing_line(bad)) << bad;
  }
}

TEST(PairingLine, AbortReasonsAndWhatTheyBecome) {
  // Two different check failures share one reason. The name of that shared reason is not itself
  // read back, so "handshake-failed" becomes Unknown, and matching is case-sensitive, as "Cancel"
  // shows.
  const std::vector<std::pair<std::string_view, PairingAbortReason>> table{
      {"sas-mismatch", PairingAbortReason::SasMismatch}, {"lockout", PairingAbortReason::Lockout},
      {"cancel", PairingAbortReason::Cancel},             {"timeout", PairingAbortReason::Timeout},
      {"zero-check", PairingAbortReason::HandshakeFailed}, {"bad-eph-sig", PairingAbortReason::HandshakeFailed},
      {"handshake-failed", PairingAbortReason::Unknown},   {"link-lost", PairingAbortReason::Unknown},
      {"Cancel", PairingAbortReason::Unknown}};
  for (const auto& [text, reason] : table) EXPECT_EQ(parse_abort_reason(text), reason) << text;

  // A peer's timeout ends up as a plain cancel, not as a failed verification.
  EXPECT_EQ(peer_abort_error("timeout").to_pn_error(), PnError::cancelled());
  const auto bad = peer_abort_error("bad-eph-sig").to_pn_error();
  EXPECT_EQ(bad.kind(), ErrorKind::VerificationFailed);
  // The message names the shared reason and not the text that the peer sent.
  EXPECT_EQ(bad.message(), "nearby pairing peer abort: handshake-failed");
}

TEST(PairingLine, ErrorsBecomeTheCoresErrors) {
  EXPECT_EQ(PairingError(PairingErrorKind::ListenerNotSet).to_pn_error(),
            PnError::protocol("nearby pairing: set_pairing_listener not called"));
  EXPECT_EQ(PairingError::unknown_pairing("ab").to_pn_error().message(), "nearby pairing: unknown pairing ab");
  // A cancel carries no text, so there is nothing to show beside its kind.
  EXPECT_EQ(PairingError::cancelled().to_pn_error().message(), "");
  EXPECT_EQ(PairingError::transport("x").to_pn_error().kind(), ErrorKind::Transport);
  EXPECT_EQ(PairingError::internal("x").to_pn_error().kind(), ErrorKind::Internal);
}

TEST(PairingLink, CarriesKeysAsBase64urlAndTextsPercentEncoded) {
  std::array<std::uint8_t, 32> dk{}, fp{};
  std::array<std::uint8_t, 16> n{};
  // The byte FB three times over is 111110 111111 101111 111011 in groups of six bits, which gives
  // "-_v7". Both characters that base64url has in place of + and / are thus covered.
  dk.fill(0xFB);
  fp.fill(0x00);
  n.fill(0xFF);
  const auto link = pairing_link("0.0.0.0:53318", "Ann's laptop", "desktop", dk, fp, n);
  // No padding is written: 32 bytes give 43 characters and 16 give 22. The last one of the nonce
  // holds just two set bits, 110000, hence the "w" after 21 underscores.
  EXPECT_EQ(link, "pn-nearby://v1/pair?dk=-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_s&fp=" + std::string(43, 'A') +
                      "&n=" + std::string(21, '_') + "w&a=0.0.0.0%3A53318&nm=Ann%27s%20laptop&ty=desktop");
  // Letters and the marks ~ _ . - stay as they are, while é is escaped byte by byte from its UTF-8
  // form, C3 A9.
  EXPECT_EQ(percent_encode("a~b_c.d-é"), "a~b_c.d-%C3%A9");
}

}  // namespace
}  // namespace pn::pairing

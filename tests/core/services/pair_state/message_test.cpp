/*
 * Checks the pair-state messages from both ends: their encoded bytes are compared with hand-built
 * hexadecimal, and the decoder is fed those encodings as well as damaged ones. Round trips must
 * give back an equal message, and each refused payload must give its own protocol error text. The
 * last case covers the keyed proofs, which must stop verifying once the kind, the maker or the
 * length changes.
 */
#include "services/pair_state/message.hpp"

#include <gtest/gtest.h>

#include "domain/crypto/encoding.hpp"

namespace pn::pair_state {
namespace {

// Gives the characters alone, without a CBOR head; the expected strings put the head in front,
// such as "6a" (0x60 + 10) before "pair-check".
std::string hex(std::string_view text) { return encoding::to_hex(crypto::as_bytes(text)); }
std::string hex_of(const PairStateMessage& m) { return encoding::to_hex(encode_cbor(m)); }
std::string rep(std::string_view h, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += h;
  return out;
}

TEST(PairStateMessage, EachKindHasItsExactBytes) {
  // The messages below are filled in the order kind, proof, nonce, so an empty pair of braces
  // marks the member that a kind does not carry.
  const std::vector<std::uint8_t> nonce(16, 0xAB), proof(32, 0xCD);
  const std::string check = hex_of({Kind::PairCheck, {}, nonce});
  EXPECT_EQ(check, "a3" "617601" "6174" "6a" + hex("pair-check") + "65" + hex("nonce") + "50" + rep("ab", 16));
  // Eighty digits are 40 bytes: 1 for the map head, 3 for the version pair, 2 + 11 for the kind
  // and 6 + 17 for the nonce.
  EXPECT_EQ(check.size(), 80u);
  // A proof of 32 bytes needs the two-byte head 58 20, because CBOR keeps only lengths up to 23 in
  // the head itself; the nonce of 16 fits into 50.
  EXPECT_EQ(hex_of({Kind::PairAck, proof, {}}), "a3" "617601" "6174" "68" + hex("pair-ack") + "65" + hex("proof") + "5820" + rep("cd", 32));
  EXPECT_EQ(hex_of({Kind::Unpair, proof, nonce}), "a4" "617601" "6174" "66" + hex("unpair") + "65" + hex("proof") + "5820" +
                                                      rep("cd", 32) + "65" + hex("nonce") + "50" + rep("ab", 16));
  const auto carrier = encode_pair_state({Kind::PairCheck, {}, nonce});
  EXPECT_EQ(carrier.to_json(), R"({"type":"pair-state","payload":")" + check + "\"}");
  // The last message has an empty nonce. It must still be written out, since the reader refuses a
  // pair-check in which the key is absent.
  for (const PairStateMessage& m : {PairStateMessage{Kind::PairCheck, {}, nonce}, PairStateMessage{Kind::PairAck, proof, {}},
                                    PairStateMessage{Kind::Unpair, proof, nonce}, PairStateMessage{Kind::PairCheck, {}, {}}}) {
    auto back = decode_pair_state(hex_of(m));
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, m);
  }
}

TEST(PairStateMessage, TheReaderIsStrictAndBounded) {
  // The nonce here is a single byte, 41 00, and the accepted payloads further down use it too, so
  // the reader does not insist on 16 bytes.
  const std::string v1 = "617601", t_check = "6174" "6a" + hex("pair-check"), nonce = "65" + hex("nonce") + "41" "00";
  std::string deep = "a4" + v1 + t_check + nonce + "61" + hex("x");
  for (int i = 0; i < 40; ++i) deep += "81";
  deep += "00";
  // The first byte counts the map's pairs and has to agree with what follows, or the case would
  // fail for another reason. Only "a5" is wrong on purpose: it announces five pairs and three are
  // there. Likewise "50" "00" announces 16 nonce bytes and brings one, and "20" is CBOR for -1,
  // which is no unsigned version.
  const struct {
    std::string payload;
    std::string text;
  } cases[] = {
      {"a3617602" + t_check + nonce, "unsupported pair-state version 2"},
      {"a2" + t_check + nonce, "pair-state message missing 'v'"},
      {"a2" + v1 + nonce, "pair-state message missing 't'"},
      {"a2" + v1 + t_check, "pair-check missing 'nonce'"},
      {"a2" + v1 + "6174" "68" + hex("pair-ack"), "pair-ack missing 'proof'"},
      {"a3" + v1 + "6174" "66" + hex("unpair") + "65" + hex("proof") + "41" "00", "unpair missing 'nonce'"},
      {"a2" + v1 + "6174" "63" + hex("bad"), "unknown pair-state kind bad"},
      {"83617601", "pair-state message must be a CBOR map"},
      {"a3" + v1 + t_check + nonce + "00", "trailing bytes after pair-state CBOR"},
      {"a5" + v1 + t_check + nonce, "unexpected end of pair-state CBOR"},
      {"a3" + v1 + t_check + "65" + hex("nonce") + "50" "00", "pair-state CBOR length exceeds buffer"},
      {"a3" "6176" "20" + t_check + nonce, "expected CBOR unsigned integer in pair-state"},
      {"a4" + v1 + t_check + nonce + "61" + hex("x") + "c100", "unsupported CBOR item in pair-state (cannot skip)"},
      {"a3" + v1 + t_check + "65" + hex("nonce") + "5f", "indefinite/reserved CBOR head in pair-state"},
      {deep, "pair-state CBOR nested too deeply"},
      {"a3617", "pair-state payload is not hexadecimal"},
  };
  for (const auto& c : cases) {
    auto r = decode_pair_state(c.payload);
    ASSERT_FALSE(r) << c.payload;
    EXPECT_EQ(r.error().kind(), ErrorKind::Protocol);
    EXPECT_EQ(r.error().message(), c.text) << c.payload;
  }
  // Accepted: "v" in a longer head, an unknown key holding an array of
  // maps, a repeated "t" (the later one decides), upper-case hex.
  auto long_v = decode_pair_state("a3" "61761801" + t_check + nonce);
  EXPECT_TRUE(long_v);
  // The skipped value is an array of two maps, {"x": 1} and an empty one, so skipping has to
  // follow nested counts to land on the end of the payload.
  auto skipped = decode_pair_state("a4" + v1 + t_check + nonce + "61" + hex("x") + "82a1617801a0");
  EXPECT_TRUE(skipped);
  // The head says four pairs because a repeated key counts each time it appears.
  auto later_t = decode_pair_state("a4" + v1 + "6174" "66" + hex("unpair") + t_check + nonce);
  ASSERT_TRUE(later_t);
  EXPECT_EQ(later_t->kind, Kind::PairCheck);
  std::string upper = "A3" + v1 + t_check + nonce;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(decode_pair_state(upper));
}

TEST(PairStateMessage, AProofNamesItsKindAndItsMaker) {
  std::array<std::uint8_t, 32> key{};
  key.fill(7);
  const std::vector<std::uint8_t> nonce(16, 1);
  // Two maker ids of equal length, so that the refusal for the other maker cannot come from a
  // difference in length.
  const std::string a(64, 'a'), b(64, 'b');
  const auto ack = pair_state_proof(key, Kind::PairAck, b, nonce);
  EXPECT_TRUE(verify_pair_state_proof(key, Kind::PairAck, b, nonce, ack));
  // The answer to a pair-check is no unpair, and a proof is not its peer's.
  EXPECT_FALSE(verify_pair_state_proof(key, Kind::Unpair, b, nonce, ack));
  EXPECT_FALSE(verify_pair_state_proof(key, Kind::PairAck, a, nonce, ack));
  // The right proof with one byte added, and below it the same proof cut to 31 bytes. A comparison
  // over the shorter of two lengths would accept both.
  std::vector<std::uint8_t> longer(ack.begin(), ack.end());
  longer.push_back(0);
  EXPECT_FALSE(verify_pair_state_proof(key, Kind::PairAck, b, nonce, longer));
  EXPECT_FALSE(verify_pair_state_proof(key, Kind::PairAck, b, nonce, std::span(ack).first(31)));
  // An empty nonce is proven as received.
  const auto empty = pair_state_proof(key, Kind::Unpair, a, {});
  EXPECT_TRUE(verify_pair_state_proof(key, Kind::Unpair, a, {}, empty));
  EXPECT_NE(random_nonce16(), random_nonce16());
}

}  // namespace
}  // namespace pn::pair_state

/*
 * Covers the sealed offer from its JSON plaintext to the encrypted blob. Writing and reading the
 * plaintext are tested apart from sealing, which treats its payload as plain bytes. A seal needs
 * just the recipient's public account key, and opening needs that account's seed; the last test
 * shows that both lead to the same X25519 key. The remaining tests pin the blob layout of
 * ephemeral key, ciphertext and tag, and the point at which bad keys and damaged blobs are
 * refused.
 */
#include "domain/crypto/offer_seal.hpp"

#include <gtest/gtest.h>

namespace pn {
namespace {

using offer_seal::OfferPlaintext;

struct Account {
  crypto::Ed25519KeyPair keys = crypto::generate_ed25519_keypair();
};

// Counts its draws, so a test sees whether the random source was reached.
struct CountingRandom final : crypto::RandomSource {
  int draws = 0;
  std::expected<void, std::string> fill(std::span<std::uint8_t> out) override {
    ++draws;
    // Still delivers real randomness, so counting does not alter how a seal behaves.
    return crypto::os_random().fill(out);
  }
};

// Leaves the optional members unset and includes a file with an empty name and size 0, so the
// writer has to keep both and not drop them as missing.
OfferPlaintext sample() {
  OfferPlaintext p;
  p.files = {{"a.txt", 3}, {"", 0}};
  p.sender_device_id = std::string(64, 'd');
  p.session_hint = std::string(32, 'e');
  return p;
}

// value() throws if sealing fails, so the tests below can use the blob directly.
std::vector<std::uint8_t> seal_text(const Account& to, const std::string& text) {
  return offer_seal::seal_offer_payload(to.keys.public_key, crypto::as_bytes(text)).value();
}

// Opens with the seed, as the recipient would. A failure is recorded and gives an empty string, so
// a test expecting an empty plaintext still fails through the EXPECT.
std::string open_text(const Account& by, const std::vector<std::uint8_t>& blob) {
  auto plain = offer_seal::open_offer_payload(by.keys.seed.span(), blob);
  EXPECT_TRUE(plain.has_value()) << plain.error().display();
  return plain ? std::string(plain->begin(), plain->end()) : "";
}

TEST(OfferSeal, PlaintextWritesItsMembersInOrderAndOnlyTheSetOptionalOnes) {
  EXPECT_EQ(offer_seal::write_plaintext(sample()),
            R"({"files":[{"name":"a.txt","size":3},{"name":"","size":0}],"sender_device_id":")" +
                std::string(64, 'd') + R"(","session_hint":")" + std::string(32, 'e') + R"("})");
  auto full = sample();
  full.target_device = "t";
  full.group = offer_seal::PlainGroup{"g", "n\"\n"};
  const auto text = offer_seal::write_plaintext(full);
  // The quote and the newline in the name must appear as the two-character escapes \" and \n. The
  // closing braces in the pattern show that the group is the last member written.
  EXPECT_NE(text.find(R"(,"target_device":"t","group":{"id":"g","name":"n\"\n"}})"), std::string::npos) << text;
  EXPECT_EQ(offer_seal::read_plaintext(text).value(), full);
}

TEST(OfferSeal, PlaintextReaderTakesEveryFormAndRefusesTheBadOnes) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  // The first three rows must read: members in any order with an unknown one and a null optional,
  // then the positional array form without and with the optional tail. Files and the group may be
  // arrays as well.
  const std::vector<Case> cases = {
      {R"({"session_hint":"h","extra":1,"files":[["n",1]],"sender_device_id":"s","target_device":null})", ""},
      {R"([[{"name":"n","size":1}],"s","h"])", ""},
      {R"([[["n",1]],"s","h","t",["g","n"]])", ""},
      {R"({"files":[],"sender_device_id":"s"})", "offer decode: missing field `session_hint`"},
      {R"({"files":[],"sender_device_id":"s","session_hint":"h","session_hint":"h"})", "offer decode: duplicate field"},
      {R"({"files":[{"name":"n"}],"sender_device_id":"s","session_hint":"h"})", "offer decode: missing field `size`"},
      {"not json", "offer decode: "},
  };
  for (const auto& c : cases) {
    auto r = offer_seal::read_plaintext(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.text << ": " << r.error().display();
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind(), ErrorKind::Protocol);
    // rfind from position 0 is a prefix test, so the row that is not JSON fixes just the start of
    // the message and leaves the parser's own words open.
    EXPECT_EQ(r.error().message().rfind(c.error, 0), 0u) << r.error().message();
  }
}

TEST(OfferSeal, OpensWithTheAccountSeedAndNoOther) {
  Account to, other;
  const auto text = offer_seal::write_plaintext(sample());
  const auto blob = seal_text(to, text);
  // 32 bytes of ephemeral public key, the ciphertext at the length of the text, and a 16-byte tag.
  ASSERT_EQ(blob.size(), 32 + text.size() + 16);
  EXPECT_EQ(open_text(to, blob), text);
  // A fresh ephemeral key every time.
  EXPECT_NE(seal_text(to, text), blob);
  auto wrong = offer_seal::open_offer_payload(other.keys.seed.span(), blob);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind(), ErrorKind::VerificationFailed);
  EXPECT_EQ(wrong.error().message(), "AEAD open failed");
}

TEST(OfferSeal, EveryFlippedByteAndEveryShortBlobIsRefused) {
  Account to;
  const auto blob = seal_text(to, "{}");
  // One place in each part of the 50-byte blob: the first and last byte of the ephemeral key, the
  // first of the ciphertext and the last of the tag.
  for (std::size_t at : {std::size_t{0}, std::size_t{31}, std::size_t{32}, blob.size() - 1}) {
    auto bad = blob;
    // The lowest bit is flipped because X25519 ignores the top bit of byte 31, so a flip there
    // would leave the same point.
    bad[at] ^= 0x01;
    auto r = offer_seal::open_offer_payload(to.keys.seed.span(), bad);
    ASSERT_FALSE(r.has_value()) << at;
    // A flipped bit of E may land on a low-order point; every other one is the tag.
    EXPECT_TRUE(r.error().message() == "AEAD open failed" || r.error().message() == "low-order X25519 point")
        << r.error().message();
  }
  // 47 is one below the 32 + 16 bytes that an empty payload takes.
  auto shorter = offer_seal::open_offer_payload(to.keys.seed.span(), std::vector<std::uint8_t>(47, 1));
  ASSERT_FALSE(shorter.has_value());
  EXPECT_EQ(shorter.error().kind(), ErrorKind::CertInvalid);
  EXPECT_EQ(shorter.error().message(), "account-sealed blob too short");
  // 48 bytes pass the length check; only the empty plaintext's own tag opens.
  const auto empty = seal_text(to, "");
  ASSERT_EQ(empty.size(), 48u);
  EXPECT_EQ(open_text(to, empty), "");
  auto forged = empty;
  // With no ciphertext the tag fills bytes 32 to 47, so this changes the tag.
  forged[40] ^= 0x80;
  EXPECT_EQ(offer_seal::open_offer_payload(to.keys.seed.span(), forged).error().message(), "AEAD open failed");
}

TEST(OfferSeal, KeysThatAreNoPointOrOfLowOrderFailBeforeOrAtTheAgreement) {
  // y = 2 has no x on Edwards25519: refused before the random source is used.
  crypto::PublicKey32 not_a_point{};
  not_a_point[0] = 2;
  ASSERT_FALSE(crypto::ed25519_point_decompresses(not_a_point));
  CountingRandom random;
  auto bad = offer_seal::seal_offer_payload(not_a_point, crypto::as_bytes("x"), random);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), ErrorKind::CertInvalid);
  EXPECT_EQ(bad.error().message().rfind("offer seal: bad account pubkey: ", 0), 0u);
  // No draw means the key was refused before an ephemeral pair was made for it.
  EXPECT_EQ(random.draws, 0);
  // A contact stored without a key (32 zero bytes) is a point of order 4.
  auto zero = offer_seal::seal_offer_payload(crypto::PublicKey32{}, crypto::as_bytes("x"), random);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().display(), "certificate or TLS pin invalid: low-order X25519 point");
}

TEST(OfferSeal, TheMappedKeyIsTheOneTheSeedGives) {
  Account a;
  // The sender can get here from the public key alone, the recipient from the first half of the
  // SHA-512 of the seed. If the two results differed, no offer would open.
  const auto mapped = offer_seal::account_pub_to_x25519(a.keys.public_key).value();
  const auto x = offer_seal::sha512_first_half(a.keys.seed.span());
  EXPECT_EQ(mapped, crypto::x25519_from_secret(x.span()).public_key);
}

}  // namespace
}  // namespace pn

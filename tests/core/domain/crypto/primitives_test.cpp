/*
 * Pins the cryptographic building blocks to published test vectors, then to the edge cases that
 * vectors leave out. Hashing comes first because HKDF and the labelled key are checked against
 * hmac_sha256 itself. The cipher, signature and key agreement tests each pair a known answer with
 * input that must be refused, such as changed bytes, a non-canonical signature or a low-order key.
 * Random sources are passed in where a failure has to be provoked.
 */
#include "domain/crypto/primitives.hpp"

#include <gtest/gtest.h>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/kdf.hpp"

namespace pn::crypto {
namespace {

using encoding::from_hex;
using encoding::to_hex;

// This and hexa throw on malformed hex, and hexa also on a wrong length, so a damaged constant
// cannot pass as test data.
Bytes hex(std::string_view s) { return from_hex(s).value(); }
template <std::size_t N>
std::array<std::uint8_t, N> hexa(std::string_view s) {
  return encoding::from_hex_array<N>(s).value();
}

TEST(Crypto, Sha256AndHmacVectors) {
  EXPECT_EQ(to_hex(sha256(as_bytes("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(to_hex(sha256(as_bytes(""))), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The list form hashes its pieces as one message: boundaries leave no trace and an empty piece
  // adds nothing.
  EXPECT_EQ(sha256({as_bytes("a"), as_bytes(""), as_bytes("bc")}), sha256(as_bytes("abc")));
  Sha256 h;
  h.update(as_bytes("ab"));
  h.update(as_bytes("c"));
  EXPECT_EQ(h.finish(), sha256(as_bytes("abc")));
  // finish() also resets the object, so a second call returns the digest of no input and not the
  // previous one.
  EXPECT_EQ(h.finish(), sha256(as_bytes("")));  // starts over

  // RFC 4231 cases 1 and 2, and a key longer than the block (case 6).
  EXPECT_EQ(to_hex(hmac_sha256(Bytes(20, 0x0b), as_bytes("Hi There"))),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(to_hex(hmac_sha256(as_bytes("Jefe"), {as_bytes("what do ya want "), as_bytes("for nothing?")})),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // The 131-byte key exceeds the 64-byte block of SHA-256, so HMAC has to hash the key first.
  EXPECT_EQ(to_hex(hmac_sha256(Bytes(131, 0xaa), as_bytes("Test Using Larger Than Block-Size Key - Hash Key First"))),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

TEST(Crypto, HkdfRfc5869Vectors) {
  struct Case {
    const char *ikm, *salt, *info, *prk, *okm;
  };
  // All fields are hex. The second row leaves salt and info empty, which must be accepted and not
  // treated as an error.
  const Case cases[] = {
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9",
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "",
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    // The salt comes before the key material, the reverse of their order in Case. Both convert to
    // the same kind of byte view, so the compiler would not notice a swap.
    const auto prk = kdf::hkdf_extract(hex(c.salt), hex(c.ikm));
    EXPECT_EQ(to_hex(prk), c.prk);
    // 42 bytes need two SHA-256 blocks, 32 + 10, so this covers both the chaining from one block
    // to the next and the cut at the end.
    const auto okm = kdf::hkdf_expand(prk, ByteView(hex(c.info)), 42);
    EXPECT_EQ(to_hex(okm), c.okm);
    // The 32-byte form is the first block of the long form.
    const auto k32 = kdf::hkdf_expand32(prk, ByteView(hex(c.info)));
    EXPECT_EQ(to_hex(k32), std::string(c.okm).substr(0, 64));
    // HMAC(prk, info || 0x01), as the derivation is defined.
    Bytes info = hex(c.info);
    // 0x01 is the counter of the first block; that block has no predecessor to mix in.
    info.push_back(0x01);
    EXPECT_EQ(to_hex(hmac_sha256(prk, info)), to_hex(k32));
  }
  SecretKey32 prk;
  // Just the sizes matter here. The upper limit is 255 blocks of 32 bytes, 8160 in all, because
  // the block counter is a single byte.
  EXPECT_EQ(kdf::hkdf_expand(prk, std::string_view("x"), 0).size(), 0u);
  EXPECT_EQ(kdf::hkdf_expand(prk, std::string_view("x"), kdf::kMaxExpandLength).size(), 8160u);
}

TEST(Crypto, ChaCha20Poly1305Rfc8439Vector) {
  const auto key = hexa<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const auto nonce = hexa<12>("070000004041424344454647");
  const Bytes aad = hex("50515253c0c1c2c3c4c5c6c7");
  const std::string plain =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be "
      "it.";
  // The result is the ciphertext followed by the 16-byte tag, and open takes both in one piece.
  const Bytes sealed = aead::seal(key, nonce, aad, as_bytes(plain));
  EXPECT_EQ(to_hex(sealed),
            "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e"
            "060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576"
            "d26586cec64b6116"
            "1ae10b594f09e26a7e902ecbd0600691");
  auto opened = aead::open(key, nonce, aad, sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(opened->begin(), opened->end()), plain);

  // Any change to ciphertext, tag, associated data or nonce is refused.
  Bytes flipped = sealed;
  flipped[5] ^= 1;
  EXPECT_FALSE(aead::open(key, nonce, aad, flipped));
  flipped = sealed;
  flipped.back() ^= 0x80;
  EXPECT_FALSE(aead::open(key, nonce, aad, flipped));
  // The associated data is not stored in the sealed bytes, so the opener has to supply it, and
  // leaving it out must fail like any other change.
  EXPECT_FALSE(aead::open(key, nonce, {}, sealed));
  auto nonce2 = nonce;
  nonce2[0] ^= 1;
  EXPECT_FALSE(aead::open(key, nonce2, aad, sealed));
  // 15 bytes are shorter than a tag and must be refused before a ciphertext length is worked out
  // by subtracting 16.
  EXPECT_FALSE(aead::open(key, nonce, aad, ByteView(sealed).first(15)));
  // The bulk forms, in place: the same bytes, and what they seal opens.
  Bytes text(plain.begin(), plain.end());
  std::array<std::uint8_t, aead::kTagLen> tag{};
  // The plaintext is overwritten with ciphertext and the tag goes to its own buffer; appending it
  // gives the layout that seal returns.
  aead::seal_in_place(key, nonce, aad, text, tag);
  text.insert(text.end(), tag.begin(), tag.end());
  EXPECT_EQ(text, sealed);
  // body covers the start of text, so open_into writes the plaintext over the ciphertext it reads.
  // The last 16 bytes, the tag, lie outside it.
  std::span<std::uint8_t> body(text.data(), plain.size());
  ASSERT_TRUE(aead::open_into(key, nonce, aad, text, body));
  EXPECT_EQ(std::string(body.begin(), body.end()), plain);
  // flipped still has the changed tag from above, so the bulk form must refuse it as well.
  EXPECT_FALSE(aead::open_into(key, nonce, aad, flipped, std::span<std::uint8_t>(flipped.data(), plain.size())));
  // An empty plaintext is the tag alone.
  const Bytes empty = aead::seal(key, nonce, {}, {});
  EXPECT_EQ(empty.size(), 16u);
  EXPECT_TRUE(aead::open(key, nonce, {}, empty).value().empty());
}

TEST(Crypto, Ed25519Rfc8032VectorAndStrictVerification) {
  const auto seed = hexa<32>("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const auto kp = ed25519_from_seed(seed);
  EXPECT_EQ(to_hex(kp.public_key), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const auto sig = ed25519_sign(seed, {});
  EXPECT_EQ(to_hex(sig),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595"
            "bbe24655141438e7a100b");
  EXPECT_TRUE(ed25519_verify(kp.public_key, {}, sig));
  EXPECT_FALSE(ed25519_verify(kp.public_key, as_bytes("x"), sig));

  // S + L: the same point equation, but not canonical; strict verification refuses it.
  Signature64 malleable = sig;
  // The group order L, lowest byte first like the S half of the signature.
  const auto order = hexa<32>("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  unsigned carry = 0;
  // Adds L to bytes 32 to 63 with a carry. The first step is 0x5f + 0xed = 0x14c, which stores
  // 0x4c and carries 1. The top bytes give 0x0b + 0x10 = 0x1b, so the sum still fits in 32 bytes.
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = malleable[32 + i] + order[i] + carry;
    malleable[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  EXPECT_FALSE(ed25519_verify(kp.public_key, {}, malleable));

  // A small-order key (the identity point) with R = identity and S = 0
  // satisfies the plain equation for every message; it must be refused.
  PublicKey32 identity{};
  identity[0] = 1;
  Signature64 trivial{};
  trivial[0] = 1;
  EXPECT_FALSE(ed25519_verify(identity, as_bytes("anything"), trivial));
  // The key check on its own refuses the point too, so a caller can reject such a key before any
  // signature arrives.
  EXPECT_FALSE(ed25519_valid_public_key(identity));
  EXPECT_TRUE(ed25519_valid_public_key(kp.public_key));

  const auto fresh = generate_ed25519_keypair();
  // The seed must be enough to rebuild the pair, since it is the part that signing takes.
  EXPECT_EQ(ed25519_from_seed(fresh.seed).public_key, fresh.public_key);
  EXPECT_NE(generate_ed25519_keypair().public_key, fresh.public_key);
}

TEST(Crypto, X25519Rfc7748Vector) {
  const auto alice = x25519_from_secret(hexa<32>("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb"));
  const auto bob = x25519_from_secret(hexa<32>("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6"));
  EXPECT_EQ(to_hex(alice.public_key), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(to_hex(bob.public_key), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  // Each side uses its own secret with the other's public key, and both must reach the published
  // shared value.
  const auto ab = x25519(alice.secret, bob.public_key);
  const auto ba = x25519(bob.secret, alice.public_key);
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(to_hex(*ab), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(*ab, *ba);
  EXPECT_FALSE(x25519(alice.secret, PublicKey32{}));  // low order: all-zero result
  auto gen = generate_x25519_keypair();
  ASSERT_TRUE(gen);
  // The returned public key must belong to the returned secret, which is checked by computing it
  // again.
  EXPECT_EQ(x25519_from_secret(gen->secret).public_key, gen->public_key);
}

TEST(Crypto, ConstantTimeEqualityAndRandom) {
  EXPECT_TRUE(ct_equal(as_bytes("abc"), as_bytes("abc")));
  EXPECT_FALSE(ct_equal(as_bytes("abc"), as_bytes("abd")));
  // Different lengths compare as unequal, even when one input is a prefix of the other.
  EXPECT_FALSE(ct_equal(as_bytes("abc"), as_bytes("ab")));
  EXPECT_TRUE(ct_equal({}, {}));
  auto a = random_array<16>();
  auto b = random_array<16>();
  ASSERT_TRUE(a && b);
  // Two draws of 16 bytes match by chance once in 2^128, so equality would point to a source that
  // repeats itself.
  EXPECT_NE(*a, *b);
}

struct FailingRandom final : RandomSource {
  std::expected<void, std::string> fill(std::span<std::uint8_t>) override { return std::unexpected("no entropy"); }
};

// The two generators differ on failure: the X25519 one returns an error, while the Ed25519 one
// ends the process, so its callers get no result to check. EXPECT_DEATH runs the call in a child
// process and matches the message on its error output.
TEST(CryptoDeathTest, KeyPairGenerationNeedsTheRandomSource) {
  FailingRandom broken;
  EXPECT_FALSE(generate_x25519_keypair(broken));
  EXPECT_DEATH(generate_ed25519_keypair(broken), "OS CSPRNG must be available");
}

TEST(Crypto, LabelledKeyIsTheMacOverLabelAndBothParts) {
  const auto key = hexa<32>("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const auto k = derive_labelled_key(key, as_bytes("dev"), as_bytes("challenge"));
  // Spells out the MAC input as one string: the fixed label, then "dev", then "challenge", with no
  // separators or lengths.
  EXPECT_EQ(to_hex(k), to_hex(hmac_sha256(key, as_bytes("pellun/ble-reconnect-opener/v1devchallenge"))));
  // Nothing separates the parts, so moving bytes across the seam changes nothing.
  EXPECT_EQ(derive_labelled_key(key, as_bytes("devc"), as_bytes("hallenge")), k);
  // One changed letter in the second part gives another key, so that part does enter the MAC.
  EXPECT_NE(derive_labelled_key(key, as_bytes("dev"), as_bytes("challengf")), k);
}

}  // namespace
}  // namespace pn::crypto

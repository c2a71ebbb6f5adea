/*
 * Pins the byte formats and error texts of the rotation codec: the CBOR of a versioned value, the
 * seal plaintext with a certificate wrapper nested inside it, and the message that gets signed.
 * Small builders write CBOR by hand, so the decoder can be given reordered, repeated or damaged
 * input. Each refusal is matched by its exact text, so rewording an error or changing the order of
 * the checks shows up here. Device id parsing, key agreement and the rule for which version wins
 * are covered as well.
 */
#include "domain/identity/rotation/codec.hpp"

#include <gtest/gtest.h>

#include "domain/crypto/encoding.hpp"

namespace pn::rotation::codec {
namespace {

using crypto::Bytes;


// Minimal CBOR builders for hand-made inputs.
void put_head(Bytes& b, std::uint8_t major, std::uint64_t arg) {
  // Arguments below 24 fit in the low five bits of the head byte; larger ones follow in one extra
  // byte. A map of 2 is A2 and a 32-byte string starts 58 20. Callers must keep arguments at 255
  // or less, since one byte is all that is written.
  if (arg < 24) {
    b.push_back(static_cast<std::uint8_t>(major << 5 | arg));
  } else {
    b.push_back(static_cast<std::uint8_t>(major << 5 | 24));
    b.push_back(static_cast<std::uint8_t>(arg));
  }
}
void put_text(Bytes& b, std::string_view s) {
  put_head(b, 3, s.size());
  b.insert(b.end(), s.begin(), s.end());
}
void put_bytes(Bytes& b, const Bytes& v) {
  put_head(b, 2, v.size());
  b.insert(b.end(), v.begin(), v.end());
}
// Builds a well-formed wrapper by default, 78 bytes long; another sig_len spoils just the
// signature's length. The body is the lone byte A6, the head of a six-entry map with nothing after
// it, which works because the decoder hands the body on without parsing it.
Bytes wrapper(std::size_t sig_len = 64) {
  Bytes w;
  put_head(w, 5, 2);
  put_text(w, "sig");
  put_bytes(w, Bytes(sig_len, 0x51));
  put_text(w, "body");
  put_bytes(w, Bytes{0xA6});
  return w;
}
// The announced count is independent of the entries written, so a test can promise three and stop
// after the one that should be refused. Entries are a list, not a map, which keeps their order and
// allows repeated keys.
Bytes plaintext(std::vector<std::pair<std::string, Bytes>> entries, std::size_t announced = 3) {
  Bytes p;
  put_head(p, 5, announced);
  for (auto& [k, v] : entries) {
    put_text(p, k);
    put_bytes(p, v);
  }
  return p;
}

TEST(RotationCodec, VersionedCborIsCanonical) {
  VersionedU64 v{300, 2, -1, "ab"};
  // Keys sort by their encoded bytes, length head first: 62, 63, 65, 66. Integers take their
  // shortest form, so 300 is 19 01 2c, and -1 is 20, because CBOR stores a negative n as -1 - n.
  EXPECT_EQ(encoding::to_hex(versioned_cbor(v)),
            "a4"
            "627473" "20"             // "ts": -1
            "63726576" "02"           // "rev": 2
            "6576616c7565" "19012c"   // "value": 300
            "66777269746572" "626162"  // "writer": "ab"
  );
}

TEST(RotationCodec, DeviceIdsAndLowOrderPoints) {
  EXPECT_EQ(parse_device_id(std::string(63, 'a')).error().display(),
            "invalid argument: device_id must be 64 hex chars, got 63");
  EXPECT_EQ(parse_device_id(std::string(64, 'g')).error().message(), "device_id is not valid hex");
  // Upper-case hex is accepted, and each pair of digits makes one byte.
  EXPECT_EQ(parse_device_id(std::string(64, 'A'))->at(0), 0xAA);

  // A low-order peer point gives the same shared secret for any private key, so a freshly
  // generated pair still leads to a fixed outcome.
  const auto me = crypto::generate_x25519_keypair().value();
  auto r = x25519_shared(me.secret.span(), crypto::PublicKey32{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::CertInvalid);
  EXPECT_EQ(r.error().message(), "low-order X25519 point");
}

TEST(RotationCodec, SealPlaintextRoundTripsInAnyKeyOrder) {
  SealPlaintext p;
  // Each field gets its own marker value, so the comparison after decoding would notice two fields
  // being swapped.
  p.new_seed.span()[0] = 1;
  p.new_account_pub[31] = 2;
  p.cert_body = {0xA6, 0x01};
  p.cert_sig[0] = 3;
  const auto bytes = encode_seal_plaintext(p);
  EXPECT_EQ(decode_seal_plaintext(bytes).value(), p);

  // The same entries in the order newAccountPub, newSeed, newCert.
  const auto cert = encode_cert_wrapper(p.cert_body, p.cert_sig);
  // newCert is a byte string that itself holds an encoded CBOR map, so the wrapper goes in as
  // opaque bytes and is decoded in a second step.
  auto reordered = plaintext({{"newAccountPub", Bytes(p.new_account_pub.begin(), p.new_account_pub.end())},
                              {"newSeed", Bytes(p.new_seed.data(), p.new_seed.data() + 32)},
                              {"newCert", cert}});
  EXPECT_EQ(decode_seal_plaintext(reordered).value(), p);
}

TEST(RotationCodec, SealPlaintextRefusalsCarryTheirTexts) {
  const Bytes k32(32, 7);
  const Bytes good_cert = wrapper();
  Bytes trailing = plaintext({{"newCert", good_cert}, {"newSeed", k32}, {"newAccountPub", k32}});
  trailing.push_back(0);
  // The outer byte string counts this extra byte in its length, so the outer map stays intact and
  // the inner decode alone can notice it.
  Bytes wrapper_trailing = wrapper();
  wrapper_trailing.push_back(0);
  Bytes wrapper_three;
  put_head(wrapper_three, 5, 3);
  // Repeating "sig" satisfies the count of two and leaves the body unset. The repeat is not
  // refused as such; the check for a missing body catches it.
  Bytes wrapper_two_sigs;
  put_head(wrapper_two_sigs, 5, 2);
  put_text(wrapper_two_sigs, "sig");
  put_bytes(wrapper_two_sigs, Bytes(64, 1));
  put_text(wrapper_two_sigs, "sig");
  put_bytes(wrapper_two_sigs, Bytes(64, 1));
  Bytes wrapper_bad_key;
  put_head(wrapper_bad_key, 5, 2);
  put_text(wrapper_bad_key, "bod");
  put_bytes(wrapper_bad_key, Bytes{});

  struct Case {
    const char* name;
    Bytes input;
    const char* text;
  };
  // Decoding stops at the first problem, so many rows hold only the bytes up to it. In the raw
  // rows A3 opens a map of three and 67 announces seven text bytes, which is why "new" alone runs
  // out of input. The rows for a missing key repeat another key, so the count of three still
  // passes and the later check is the one that answers.
  const Case cases[] = {
      {"empty", {}, "CBOR underrun"},
      {"indefinite map", {0xBF}, "non-definite CBOR length"},
      {"array head", {0x83}, "expected CBOR map"},
      {"four entries", plaintext({}, 4), "seal plaintext must have 3 fields, got 4"},
      {"integer key", Bytes{0xA3, 0x01}, "expected CBOR text string"},
      {"bad utf-8 key", Bytes{0xA3, 0x61, 0xFF}, "invalid UTF-8 in CBOR text"},
      {"unknown key", plaintext({{"newSeeds", k32}}), "unexpected seal key newSeeds"},
      {"text value", Bytes{0xA3, 0x67, 'n', 'e', 'w', 'S', 'e', 'e', 'd', 0x61, 'x'}, "expected CBOR byte string"},
      {"short seed", plaintext({{"newSeed", Bytes(31, 1)}}), "expected 32-byte bstr, got 31"},
      {"string past the end", Bytes{0xA3, 0x67, 'n', 'e', 'w'}, "CBOR underrun"},
      {"trailing", trailing, "trailing bytes in seal plaintext"},
      {"no cert", plaintext({{"newSeed", k32}, {"newSeed", k32}, {"newAccountPub", k32}}), "seal missing newCert"},
      {"no seed", plaintext({{"newCert", good_cert}, {"newAccountPub", k32}, {"newAccountPub", k32}}),
       "seal missing newSeed"},
      {"no account", plaintext({{"newCert", good_cert}, {"newSeed", k32}, {"newSeed", k32}}),
       "seal missing newAccountPub"},
      {"wrapper size", plaintext({{"newCert", wrapper_three}, {"newSeed", k32}, {"newAccountPub", k32}}),
       "CBOR-cert must have 2 fields, got 3"},
      {"wrapper sig", plaintext({{"newCert", wrapper(63)}, {"newSeed", k32}, {"newAccountPub", k32}}),
       "expected 64-byte bstr, got 63"},
      {"wrapper trailing", plaintext({{"newCert", wrapper_trailing}, {"newSeed", k32}, {"newAccountPub", k32}}),
       "trailing bytes in CBOR-cert"},
      {"wrapper no body", plaintext({{"newCert", wrapper_two_sigs}, {"newSeed", k32}, {"newAccountPub", k32}}),
       "CBOR-cert missing body"},
      {"wrapper key", plaintext({{"newCert", wrapper_bad_key}, {"newSeed", k32}, {"newAccountPub", k32}}),
       "unexpected CBOR-cert key bod"},
      // The wrapper is read between the seed and the account key checks.
      {"wrapper before account", plaintext({{"newCert", wrapper(63)}, {"newSeed", k32}, {"newSeed", k32}}),
       "expected 64-byte bstr, got 63"},
  };
  for (const auto& c : cases) {
    auto r = decode_seal_plaintext(c.input);
    ASSERT_FALSE(r.has_value()) << c.name;
    // All refusals share one error kind, so the text is what tells them apart.
    EXPECT_EQ(r.error().kind(), ErrorKind::Protocol) << c.name;
    EXPECT_EQ(r.error().message(), c.text) << c.name;
  }
}

TEST(RotationCodec, SignedMessageSortsTheSealedKeys) {
  // The first bytes 3, 1 and 2 sort as b, c, a, which differs from both orders passed in below, so
  // a message built without sorting could not match.
  crypto::PublicKey32 a{}, b{}, c{};
  a[0] = 3;
  b[0] = 1;
  c[0] = 2;
  const std::string removed(64, 'e');
  const VersionedU64 v{2, 2, 10, "w"};
  const std::vector<crypto::PublicKey32> one{a, b, c}, two{c, a, b};
  auto m1 = signing_message(a, b, removed, v, one).value();
  EXPECT_EQ(m1, signing_message(a, b, removed, v, two).value());
  // The message opens with a fixed label as raw text, with no CBOR head in front, and the label is
  // 29 characters long.
  EXPECT_EQ(std::string(m1.begin(), m1.begin() + 29), "pellun/account-rotate-sign/v1");
  // The array of keys, sorted: 83 58 20 b 58 20 c 58 20 a.
  Bytes arr{0x83};
  for (const auto* k : {&b, &c, &a}) {
    arr.push_back(0x58);
    arr.push_back(0x20);
    arr.insert(arr.end(), k->begin(), k->end());
  }
  const auto digest = crypto::sha256(arr);
  // The message ends with the SHA-256 of the encoded key array, not the array itself, so the
  // sealed keys take up 32 bytes however many there are.
  EXPECT_TRUE(std::equal(digest.begin(), digest.end(), m1.end() - 32));
  // Only the revision differs here, 3 instead of 2, which shows that the version is part of what
  // gets signed.
  EXPECT_NE(m1, signing_message(a, b, removed, VersionedU64{2, 3, 10, "w"}, one).value());
  EXPECT_EQ(signing_message(a, b, std::string(63, 'e'), v, one).error().message(),
            "device_id must be 64 hex chars, got 63");
}

TEST(RotationCodec, StrictlyWinsIgnoresTheValue) {
  const VersionedU64 local{5, 5, 100, "b"};
  // The fields are value, revision, timestamp and writer. A larger value with the rest equal does
  // not win, so a tie keeps the local entry.
  EXPECT_FALSE(strictly_wins({9, 5, 100, "b"}, local));
  // Revision is compared first: 6 beats 5 even with timestamp 0 and an empty writer. The timestamp
  // decides next, 101 over 100 although "a" sorts before "b". The writer is the last resort, where
  // "bb" beats "b" because a prefix sorts lower.
  EXPECT_TRUE(strictly_wins({0, 6, 0, ""}, local));
  EXPECT_TRUE(strictly_wins({5, 5, 101, "a"}, local));
  EXPECT_TRUE(strictly_wins({5, 5, 100, "bb"}, local));
  EXPECT_FALSE(strictly_wins({5, 5, 100, "a"}, local));
}

}  // namespace
}  // namespace pn::rotation::codec

// The enrollment layers that are pure functions: the messages, the QR text,
// the errors, the key schedule and the credential envelope.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "domain/crypto/encoding.hpp"
#include "services/enroll/envelope.hpp"
#include "services/enroll/errors.hpp"
#include "services/enroll/keys.hpp"
#include "services/enroll/qr.hpp"
#include "services/enroll/wire.hpp"

namespace pn::enroll {
namespace {

#include "golden.inc"

crypto::Bytes unhex(std::string_view s) { return *encoding::from_hex(s); }
template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t b) {
  std::array<std::uint8_t, N> a{};
  a.fill(b);
  return a;
}
Id16 sample_id() {
  Id16 id{};
  for (std::size_t i = 0; i < 16; ++i) id[i] = static_cast<std::uint8_t>(i);
  return id;
}

TEST(EnrollWire, MessagesRoundTripInWireOrderAndReadersAreLenientOnlyWhereAllowed) {
  const std::string id(32, 'a');
  EXPECT_EQ(encode_message(Ack{id, true, std::nullopt, std::nullopt}),
            R"({"type":"enroll-ack","enrollId":")" + id + R"(","ok":true})");
  EXPECT_EQ(encode_message(Confirm{id, false, ""}),
            R"({"type":"enroll-confirm","enrollId":")" + id + R"(","match":false,"codeReveal":""})");
  const EnrollWireMessage all[] = {
      Hello{id, "e", "d", "x", "Zoë \"laptop\"", "desktop", "c"}, Sas{id, {"a", "b", "c", "d", "e", "f"}},
      Confirm{id, true, "ab"}, Credential{id, "00"}, Ack{id, true, "b0", "51"}, Abort{id, "sas-mismatch"},
      Bootstrap{"", "", ""}, Invite{id, "e", "d", "n", "desktop", "acc"}};
  for (const auto& m : all) {
    const std::string text = encode_message(m);
    auto back = decode_message(text);
    ASSERT_TRUE(back) << text << ": " << back.error().display();
    EXPECT_EQ(encode_message(*back), text);
  }
  // "type" anywhere, unknown keys ignored.
  auto late = decode_message(R"({"enrollId":"x","reason":"r","extra":[1],"type":"enroll-abort"})");
  ASSERT_TRUE(late);
  EXPECT_EQ(std::get<Abort>(*late).reason, "r");
  struct Bad {
    std::string_view line;
  };
  for (const Bad& b : {Bad{R"({"type":"enroll-nope","enrollId":"x"})"}, Bad{R"({"type":"enroll-abort","enrollId":"x"})"},
                       Bad{R"({"type":"enroll-ack","enrollId":"x","ok":"yes"})"}, Bad{""}, Bad{"[]"},
                       Bad{R"({"type":"enroll-abort","enrollId":"x","reason":"r"} x)"},
                       Bad{R"({"type":"enroll-sas","enrollId":"x","sas":[1]})"}}) {
    auto r = decode_message(b.line);
    ASSERT_FALSE(r) << b.line;
    EXPECT_EQ(r.error().kind(), ErrorKind::Protocol);
    EXPECT_TRUE(r.error().message().starts_with("enroll decode: ")) << r.error().message();
  }
  std::string deep = R"({"type":"enroll-abort","enrollId":"x","reason":"r","n":)" + std::string(129, '[') +
                     std::string(129, ']') + "}";
  EXPECT_FALSE(decode_message(deep));
}

TEST(EnrollWire, HexFieldsNameTheirKey) {
  EXPECT_TRUE(hex16(std::string(32, 'A'), "enrollId"));
  for (std::size_t n : {30u, 34u, 31u}) {
    auto r = hex16(std::string(n, 'a'), "enrollId");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "bad enrollId (need 16-byte hex)");
  }
  auto r = hex32("zz", "devicePub");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "bad devicePub (need 32-byte hex)");
}

TEST(EnrollQr, EveryTextOfTheGrammar) {
  const std::string id(32, 'a'), key(64, 'b'), dev(64, 'c');
  const std::string good = "pn-enroll://v1/" + id + "/192.168.1.20:53319/" + key + "/" + dev;
  auto p = EnrollQrPayload::parse(good);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->text(), good);
  EXPECT_EQ(p->address.port(), 53319);
  auto v6 = EnrollQrPayload::parse("pn-enroll://v1/" + id + "/[fe80::1]:53319/" + key + "/" + dev + "/more/x");
  ASSERT_TRUE(v6);
  EXPECT_EQ(endpoint_text(v6->address), "[fe80::1]:53319");
  EXPECT_TRUE(EnrollQrPayload::parse(good + "/"));
  EXPECT_TRUE(EnrollQrPayload::parse("pn-enroll://v1/" + std::string(32, 'A') + "/0.0.0.0:0/" + std::string(64, 'B') +
                                     "/" + dev));
  struct Case {
    std::string text;
    std::string_view want;
  };
  const Case cases[] = {
      {"pn-enroll://v1/", "enroll QR: missing address"},
      {"PN-ENROLL://v1/" + id, "enroll QR: bad scheme"},
      {"pn-enroll://v1", "enroll QR: bad scheme"},
      {" " + good, "enroll QR: bad scheme"},
      {"pn-enroll://v1/" + id + "/1.2.3.4:1", "enroll QR: missing e_eph_pub"},
      {"pn-enroll://v1/" + id + "/1.2.3.4:1/" + key, "enroll QR: missing e_device_pub"},
      {"pn-enroll://v1/" + std::string(31, 'a') + "/1.2.3.4:1/" + key + "/" + dev, "enroll QR: bad enroll_id"},
      {"pn-enroll://v1/" + id + "/192.168.1.20/" + key + "/" + dev,
       "enroll QR: bad address: invalid socket address syntax"},
      {"pn-enroll://v1/" + id + "/1.2.3.4:70000/" + key + "/" + dev,
       "enroll QR: bad address: invalid socket address syntax"},
      {"pn-enroll://v1/" + id + "/1.2.3.4:1/" + key.substr(2) + "/" + dev, "enroll QR: bad e_eph_pub"},
      {"pn-enroll://v1/" + id + "/1.2.3.4:1/" + key + "/" + dev + "0", "enroll QR: bad e_device_pub"},
      {good + " ", "enroll QR: bad e_device_pub"},
  };
  for (const auto& c : cases) {
    auto r = EnrollQrPayload::parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(r.error().message(), c.want) << c.text;
  }
}

TEST(EnrollErrors, KindsAndTexts) {
  EXPECT_EQ(enroll_pn(EnrollErrorKind::JoinCancelled), PnError::cancelled());
  EXPECT_EQ(enroll_pn(EnrollErrorKind::AlreadyProvisioned), PnError::account_exists());
  const PnError busy = port_in_use(53319);
  EXPECT_EQ(busy.kind(), ErrorKind::Transport);
  EXPECT_NE(busy.message().find("port 53319"), std::string::npos);
  EXPECT_EQ(enroll_pn(EnrollErrorKind::OfferAborted, "lockout").message(), "offer aborted: lockout");
  EXPECT_EQ(enroll_pn(EnrollErrorKind::OfferAborted, "x").kind(), ErrorKind::VerificationFailed);
  EXPECT_EQ(enroll_pn(EnrollErrorKind::LowOrderPoint).kind(), ErrorKind::CertInvalid);
  EXPECT_EQ(enroll_pn(EnrollErrorKind::Malformed, "enroll line too long").kind(), ErrorKind::Protocol);
}

TEST(EnrollKeys, ScheduleMatchesAnIndependentComputation) {
  const auto offer = crypto::x25519_from_secret(filled<32>(1));
  const auto joiner = crypto::x25519_from_secret(filled<32>(2));
  EXPECT_EQ(encoding::to_hex(offer.public_key), kOpub);
  EXPECT_EQ(encoding::to_hex(joiner.public_key), kJpub);
  const auto code = offer_code(sample_id(), offer.public_key);
  EXPECT_EQ(encoding::to_hex(code.raw), kRaw);
  EXPECT_EQ(code.text, kCode);
  EXPECT_EQ(encoding::to_hex(code_commitment(code.raw, joiner.public_key)), kCommit);
  EXPECT_TRUE(commitment_matches(code.raw, joiner.public_key, unhex(kCommit)));
  EXPECT_FALSE(commitment_matches(code.raw, offer.public_key, unhex(kCommit)));
  auto kj = derive_k_enroll(joiner.secret, offer.public_key, sample_id(), offer.public_key, joiner.public_key);
  auto ko = derive_k_enroll(offer.secret, joiner.public_key, sample_id(), offer.public_key, joiner.public_key);
  ASSERT_TRUE(kj && ko);
  EXPECT_EQ(encoding::to_hex(kj->span()), kK);
  EXPECT_EQ(*kj, *ko);
  auto swapped = derive_k_enroll(joiner.secret, offer.public_key, sample_id(), joiner.public_key, offer.public_key);
  EXPECT_NE(*swapped, *kj);
  std::string words;
  for (const auto& w : sas_words(offer.public_key, joiner.public_key, code.raw)) words += (words.empty() ? "" : " ") + w;
  EXPECT_EQ(words, kSas);
  EXPECT_NE(sas_words(joiner.public_key, offer.public_key, code.raw), sas_words(offer.public_key, joiner.public_key, code.raw));
  const auto reveal = seal_code_reveal(*kj, code.raw);
  EXPECT_EQ(encoding::to_hex(reveal), kReveal);
  auto opened = open_code_reveal(*ko, reveal);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->size(), 4u);
  // A low-order peer key leaves no key.
  auto low = derive_k_enroll(joiner.secret, Key32{}, sample_id(), Key32{}, joiner.public_key);
  ASSERT_FALSE(low);
  EXPECT_EQ(low.error().message(), "low-order X25519 point");
}

TEST(EnrollKeys, CodeTextKeepsLeadingZerosAndWraps) {
  EXPECT_EQ(crypto::numeric_code_text({0x00, 0x00, 0x10, 0x68}), "004200");
  EXPECT_EQ(crypto::numeric_code_text({0xFF, 0xFF, 0xFF, 0xFF}), "967295");
}

EnrollCredential sample_credential(bool with_profile) {
  EnrollCredential c;
  c.aid = filled<32>(3);
  c.cert.sig = filled<64>(7);
  c.cert.body.assign(24, 8);
  c.seed = crypto::SecretKey32(filled<32>(4));
  SignedCertBody r;
  r.sig = filled<64>(9);
  r.body.assign(256, 10);
  c.roster.push_back(r);
  if (with_profile) c.profile = {{"avatar", std::string(30, 'x'), 24}, {"name", "Zoë", 70000}};
  return c;
}

TEST(EnrollEnvelope, BytesEqualAnIndependentCanonicalEncodingAndOpen) {
  const auto four = *encode_credential(sample_credential(false));
  EXPECT_EQ(encoding::to_hex(four), kEnv4);
  const auto five = *encode_credential(sample_credential(true));
  EXPECT_EQ(encoding::to_hex(five), kEnv5);
  auto back = decode_credential(five);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->profile, sample_credential(true).profile);
  EXPECT_EQ(back->roster[0].body.size(), 256u);
  EXPECT_TRUE(decode_credential(four)->profile.empty());

  const auto k = unhex(kK);
  const std::span<const std::uint8_t, 32> key(k.data(), 32);
  const auto aad = envelope_aad(sample_id(), filled<32>(5), filled<32>(6), *encoding::from_hex_array<32>(kOpub),
                                *encoding::from_hex_array<32>(kJpub));
  const auto sealed = *seal_credential(key, aad, sample_credential(true));
  EXPECT_EQ(encoding::to_hex(sealed), kSealed5);
  EXPECT_TRUE(open_credential(key, aad, sealed));
  auto other_aad = aad;
  other_aad[20] ^= 1;
  auto wrong = open_credential(key, other_aad, sealed);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "credential envelope failed to open (B.9.4)");
}

TEST(EnrollEnvelope, ReaderLimits) {
  struct Case {
    std::size_t roster, profile, key, value;
    const char* error;  // nullptr: opens
  };
  const Case cases[] = {
      {256, 0, 1, 1, nullptr},
      {257, 0, 1, 1, "envelope roster too large (257 > 256)"},
      {0, 1032, 1, 1, nullptr},
      {0, 1033, 1, 1, "envelope profile too large (1033 > 1032)"},
      {0, 1, 256, 4096, nullptr},
      {0, 1, 257, 1, "envelope profile key/value too long"},
      {0, 1, 1, 4097, "envelope profile key/value too long"},
  };
  for (const auto& c : cases) {
    EnrollCredential cred = sample_credential(false);
    cred.roster.assign(c.roster, cred.cert);
    for (std::size_t i = 0; i < c.profile; ++i) cred.profile.push_back({std::string(c.key, 'k'), std::string(c.value, 'v'), i});
    auto r = decode_credential(*encode_credential(cred));
    if (!c.error) {
      EXPECT_TRUE(r) << c.roster << "/" << c.profile << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_EQ(r.error().kind(), ErrorKind::Protocol);
    }
  }
  // Shapes the reader refuses.
  const auto good = *encode_credential(sample_credential(true));
  struct Mutation {
    std::size_t at;
    std::uint8_t to;
    std::string_view error;
  };
  for (const Mutation& m : {Mutation{0, 0xA3, "envelope CBOR: unexpected map size 3"},
                            Mutation{0, 0x80, "envelope CBOR: expected map header"},
                            Mutation{1, 0x64, "envelope CBOR: bad text-key header"},
                            Mutation{2, 'b', "envelope CBOR: expected key 'aid'"},
                            Mutation{6, 0x1F, "envelope CBOR: expected 32-byte bstr"},
                            Mutation{5, 0x60, "envelope CBOR: expected bstr"}}) {
    crypto::Bytes b(good.begin(), good.end());
    b[m.at] = m.to;
    auto r = decode_credential(b);
    ASSERT_FALSE(r) << m.at;
    EXPECT_EQ(r.error().message(), m.error);
  }
  crypto::Bytes cut(good.begin(), good.begin() + 20);
  EXPECT_EQ(decode_credential(cut).error().message(), "envelope CBOR: bstr truncated");
}

// The two-byte length forms end at 65,535: a longer field is refused by
// name, never written with its length cut to two bytes.
TEST(EnrollEnvelope, TheWriterRefusesALengthTheEnvelopeCannotHold) {
  struct Case {
    const char* what;
    void (*grow)(EnrollCredential&, std::size_t);
    std::size_t n;
    const char* error;  // nullptr: written and read back
  };
  const auto body = [](EnrollCredential& c, std::size_t n) { c.cert.body.assign(n, 8); };
  const auto roster_body = [](EnrollCredential& c, std::size_t n) { c.roster[0].body.assign(n, 10); };
  const auto value = [](EnrollCredential& c, std::size_t n) { c.profile[1].value.assign(n, 'v'); };
  const Case cases[] = {
      {"a body of 65,535", body, 65'535, nullptr},
      {"a body of 65,536", body, 65'536, "a certificate body of 65536"},
      {"a roster body of 70,000", roster_body, 70'000, "a certificate body of 70000"},
      {"a profile value of 65,536", value, 65'536, "a profile value of 65536"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EnrollCredential cred = sample_credential(true);
    c.grow(cred, c.n);
    auto written = encode_credential(cred);
    if (!c.error) {
      ASSERT_TRUE(written) << written.error().display();
      auto back = decode_credential(*written);
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_EQ(back->cert.body.size(), c.n);
      continue;
    }
    ASSERT_FALSE(written) << "written as " << written->size() << " bytes";
    EXPECT_EQ(written.error().kind(), ErrorKind::Internal);
    EXPECT_EQ(written.error().message(), fmt::format("credential envelope seal failed: {} is past the envelope's "
                                                     "limit of 65535",
                                                     c.error));
    const std::array<std::uint8_t, 32> key{};
    EXPECT_FALSE(seal_credential(key, {}, cred));
  }
}

}  // namespace
}  // namespace pn::enroll

#include "domain/crypto/server_contract.hpp"

#include <gtest/gtest.h>

#include "domain/crypto/encoding.hpp"
#include "domain/record/record.hpp"
#include "support/identity_fixtures.hpp"

namespace pn::server_contract {
namespace {

using nlohmann::json;

std::string canon(const json& v) {
  std::string out;
  canonical_json(v, out);
  return out;
}

// The Ed25519 group order, little-endian.
constexpr std::array<std::uint8_t, 32> kGroupOrder{0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                                   0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                                   0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

struct Account {
  crypto::SecretKey32 seed = test::seed_of(0x61);
  crypto::PublicKey32 pub = crypto::ed25519_from_seed(seed).public_key;
  std::string id = encoding::to_hex(crypto::sha256(pub));
};

CertPayload cert_payload(const Account& acct, const crypto::PublicKey32& device) {
  return {acct.id, encoding::to_hex(crypto::sha256(device)), encoding::base64_encode(device), 1'700'000'000,
          "laptop \"é\"", "desktop", 1};
}

DeviceCert signed_cert(const Account& acct, const CertPayload& p) {
  return {p, sign_base64(crypto::as_bytes(cert_payload_bytes(p)), acct.seed)};
}

std::string error_text(const Status& s) { return s ? std::string("ok") : s.error().message(); }

TEST(CanonicalJson, KeyOrderNeverDependsOnBuildOrder) {
  nlohmann::ordered_json built;
  built["v"] = 1;
  built["ts"] = -5;
  built["path"] = "/api/v1/x";
  std::string out;
  canonical_json(built, out);
  EXPECT_EQ(out, R"({"path":"/api/v1/x","ts":-5,"v":1})");
  // A proper prefix first; upper case before lower case; bytes compared unsigned.
  EXPECT_EQ(canon(json{{"ab", 1}, {"a", 2}, {"b", 3}, {"B", 4}, {"\xc3\xa9", 5}, {"~", 6}}),
            "{\"B\":4,\"a\":2,\"ab\":1,\"b\":3,\"~\":6,\"\xc3\xa9\":5}");
  EXPECT_EQ(canon(json{{"x", json::array({json::object({{"z", nullptr}, {"y", true}}), false, 18446744073709551615ull,
                                          -9223372036854775807ll - 1, 1.5})}}),
            R"({"x":[{"y":true,"z":null},false,18446744073709551615,-9223372036854775808,1.5]})");
  EXPECT_EQ(canon(json::object()), "{}");
  EXPECT_EQ(canon(json::array()), "[]");
}

// Shortest round-trip digits (python3's repr gives the same digits), in the
// JSON library's layout.
TEST(CanonicalJson, DoublesInTheirShortestForm) {
  const std::pair<double, const char*> cases[] = {
      {637360.642421122, "637360.642421122"}, {0.1, "0.1"},   {3.0, "3.0"},     {-0.25, "-0.25"},
      {0.0001, "0.0001"},                     {1e-05, "1e-05"}, {1e15, "1e+15"}, {123456789012345.6, "123456789012345.6"},
      {1e300, "1e+300"},                      {5e-324, "5e-324"}, {0.0, "0.0"},   {-0.0, "-0.0"},
      {2.5e-7, "2.5e-07"},                    {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(canon(json(v)), text) << text;
}

TEST(CanonicalJson, StringEscapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases{
      {"\"", R"("\"")"},           {"\\", R"("\\")"},        {"\b", R"("\b")"},
      {"\t", R"("\t")"},           {"\n", R"("\n")"},        {"\f", R"("\f")"},
      {"\r", R"("\r")"},           {std::string(1, '\0'), R"("\u0000")"},
      {"\x1f", R"("\u001f")"},     {"\x0b", R"("\u000b")"},  {"/", R"("/")"},
      {"\x7f", "\"\x7f\""},        {"\xc3\xa9", "\"\xc3\xa9\""},
      {"\xe2\x80\xa8", R"("\u2028")"}, {"\xe2\x80\xa9", R"("\u2029")"},
      {"\xe2\x80\xaa", "\"\xe2\x80\xaa\""},  // U+202A stays as it is
      {"a\xe2\x80\xa8z", R"("a\u2028z")"},
  };
  for (const auto& c : cases) {
    std::string out;
    write_json_string(c.in, out);
    EXPECT_EQ(out, c.out) << encoding::to_hex(crypto::as_bytes(c.in));
  }
}

TEST(SignedRequest, MessageAndSignature) {
  const Account acct;
  const auto msg = request_signing_message(acct.id, "abc", "POST", "/api/v1/devices", 1'700'000'123);
  EXPECT_EQ(msg, R"({"account_id":")" + acct.id +
                     R"(","body_sha256":"abc","method":"POST","path":"/api/v1/devices","ts":1700000123,"v":1})");
  const auto sig = sign_base64(crypto::as_bytes(msg), acct.seed);
  ASSERT_EQ(sig.size(), 88u);
  EXPECT_TRUE(sig.ends_with("=="));
  const auto raw = encoding::base64_decode(sig);
  ASSERT_TRUE(raw && raw->size() == 64);
  crypto::Signature64 s{};
  std::copy(raw->begin(), raw->end(), s.begin());
  EXPECT_TRUE(crypto::ed25519_verify(acct.pub, crypto::as_bytes(msg), s));
  EXPECT_EQ(request_signing_message("", "", "GET", "/", 0), R"({"account_id":"","body_sha256":"","method":"GET","path":"/","ts":0,"v":1})");
}

TEST(ServedRecords, CertificateChecksInOrder) {
  const Account acct, other{test::seed_of(0x62)};
  const auto device = crypto::generate_ed25519_keypair().public_key;
  const auto good = signed_cert(acct, cert_payload(acct, device));
  EXPECT_EQ(cert_payload_bytes(good.payload),
            R"({"account_id":")" + acct.id + R"(","device_id":")" + good.payload.device_id + R"(","device_pubkey":")" +
                good.payload.device_pubkey + R"(","enrolled_at":1700000000,"name":"laptop \"é\"","type":"desktop","v":1})");
  EXPECT_EQ(error_text(verify_device_cert(good, acct.pub)), "ok");

  auto with = [&](auto change) {
    auto c = good;
    change(c);
    return c;
  };
  auto resigned = [&](auto change) {
    auto p = good.payload;
    change(p);
    return signed_cert(acct, p);
  };
  auto sig_bytes = *encoding::base64_decode(good.sig);
  auto high_s = sig_bytes;
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = high_s[32 + i] + kGroupOrder[i] + carry;
    high_s[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  struct Case {
    const char* name;
    DeviceCert cert;
    crypto::PublicKey32 key;
    const char* error;
  };
  const std::vector<Case> cases{
      {"version 2, validly signed", resigned([](CertPayload& p) { p.v = 2; }), acct.pub, "unsupported version 2"},
      {"upper-case account id", resigned([](CertPayload& p) {
         for (auto& ch : p.account_id) ch = static_cast<char>(std::toupper(ch));
       }),
       acct.pub, "account id does not match public key"},
      {"another account's key", good, other.pub, "account id does not match public key"},
      {"padding missing", with([](DeviceCert& c) { c.sig.resize(86); }), acct.pub, "signature is not valid base64"},
      {"63 bytes", with([&](DeviceCert& c) { c.sig = encoding::base64_encode(crypto::Bytes(sig_bytes.begin(), sig_bytes.end() - 1)); }),
       acct.pub, "signature must be 64 bytes"},
      {"65 bytes", with([&](DeviceCert& c) {
         auto b = sig_bytes;
         b.push_back(0);
         c.sig = encoding::base64_encode(b);
       }),
       acct.pub, "signature must be 64 bytes"},
      {"S plus the group order", with([&](DeviceCert& c) { c.sig = encoding::base64_encode(high_s); }), acct.pub,
       "signature verification failed"},
      {"one payload byte changed", with([](DeviceCert& c) { c.payload.name[0] = 'L'; }), acct.pub,
       "signature verification failed"},
      {"enrolled_at changed", with([](DeviceCert& c) { c.payload.enrolled_at += 1; }), acct.pub,
       "signature verification failed"},
  };
  for (const auto& c : cases) {
    auto r = verify_device_cert(c.cert, c.key);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), ErrorKind::CertInvalid) << c.name;
    EXPECT_EQ(r.error().message(), std::string("server contract: ") + c.error) << c.name;
  }

  // A degenerate trusted key whose id is its hash: one that does not decode
  // fails at the point step; one that decodes but is of small or mixed order
  // (the all-zero contact key among them) fails the strict verification.
  const auto key_hex = [](std::string_view hex) { return *encoding::from_hex_array<32>(hex); };
  const struct {
    const char* name;
    crypto::PublicKey32 key;
    const char* error;
  } degenerate[] = {
      {"all zero (order 4)", crypto::PublicKey32{}, "signature verification failed"},
      {"identity point (order 1)", crypto::PublicKey32{1}, "signature verification failed"},
      {"base point plus the order-2 point", key_hex("9599999999999999999999999999999999999999999999999999999999999999"),
       "signature verification failed"},
      {"y = 2: no x on the curve", key_hex("0200000000000000000000000000000000000000000000000000000000000000"),
       "account pubkey is not a valid point"},
      {"y = p: not canonical", key_hex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
       "account pubkey is not a valid point"},
  };
  for (const auto& c : degenerate) {
    auto p = good.payload;
    p.account_id = encoding::to_hex(crypto::sha256(c.key));
    EXPECT_EQ(error_text(verify_device_cert(signed_cert(acct, p), c.key)), std::string("server contract: ") + c.error)
        << c.name;
  }
  EXPECT_EQ(verify_device_cert(with([](DeviceCert& c) { c.payload.v = 3; }), acct.pub).error().display(),
            "certificate or TLS pin invalid: server contract: unsupported version 3");
}

TEST(ServedRecords, RevocationAndReading) {
  const Account acct;
  RevocationPayload p{acct.id, std::string(64, 'a'), 1'700'000'000, 7, 1};
  EXPECT_EQ(revocation_payload_bytes(p), R"({"account_id":")" + acct.id + R"(","device_id":")" + std::string(64, 'a') +
                                             R"(","revoked_at":1700000000,"roster_version":7,"v":1})");
  Revocation r{p, sign_base64(crypto::as_bytes(revocation_payload_bytes(p)), acct.seed)};
  EXPECT_EQ(error_text(verify_revocation(r, acct.pub)), "ok");
  r.payload.roster_version = 8;
  EXPECT_EQ(error_text(verify_revocation(r, acct.pub)), "server contract: signature verification failed");

  // The wire form reads strictly: every member required, none twice; a
  // member of another name, at either level, is passed over and the
  // signature still covers the members named.
  const auto text = record::write(Revocation{p, "sig"});
  EXPECT_EQ(record::read<Revocation>(text).value(), (Revocation{p, "sig"}));
  auto extra = text;
  extra.insert(extra.size() - 1, R"(,"extra":1)");
  extra.replace(extra.find(R"("v":1)"), 5, R"("v":1,"w":{"x":[2]})");
  auto read = record::read<Revocation>(extra);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(*read, (Revocation{p, "sig"}));
  r.payload.roster_version = 7;
  auto signed_extra = record::write(r);
  signed_extra.replace(signed_extra.find(R"("v":1)"), 5, R"("v":1,"note":"x")");
  EXPECT_EQ(error_text(verify_revocation(record::read<Revocation>(signed_extra).value(), acct.pub)), "ok");
  auto twice = text;
  twice.replace(twice.find(R"("v":1)"), 5, R"("v":1,"v":1)");
  EXPECT_TRUE(record::read<Revocation>(twice).error().message.starts_with("duplicate field `v`"));
  auto missing = text;
  missing.replace(missing.find(R"(,"v":1)"), 6, "");
  EXPECT_TRUE(record::read<Revocation>(missing).error().message.starts_with("missing field `v`"));
}

TEST(ServedRecords, DeviceKeyOfACertificate) {
  const Account acct;
  const auto device = crypto::generate_ed25519_keypair().public_key;
  const auto cert = signed_cert(acct, cert_payload(acct, device));
  const auto entry = cert_device_key(cert);
  ASSERT_TRUE(entry);
  EXPECT_EQ(*entry, (DeviceKeyEntry{cert.payload.device_id, device, cert.payload.name, "desktop"}));
  auto wrong_id = cert;
  wrong_id.payload.device_id[0] = wrong_id.payload.device_id[0] == '0' ? '1' : '0';
  EXPECT_FALSE(cert_device_key(wrong_id));
  auto upper = cert;
  for (auto& ch : upper.payload.device_id) ch = static_cast<char>(std::toupper(ch));
  EXPECT_FALSE(cert_device_key(upper));
  auto short_key = cert;
  short_key.payload.device_pubkey = encoding::base64_encode(crypto::Bytes(31, 1));
  EXPECT_FALSE(cert_device_key(short_key));
  auto not_b64 = cert;
  not_b64.payload.device_pubkey = "!!";
  EXPECT_FALSE(cert_device_key(not_b64));
}

}  // namespace
}  // namespace pn::server_contract

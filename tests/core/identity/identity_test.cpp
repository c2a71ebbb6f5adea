/*
 * Checks how device certificates are verified and how a device's identity survives restarts,
 * failed writes and lost files. One test feeds altered certificates to the verifier and reads from
 * the error text which check stopped them. The fixture's tests open a device over the same data
 * and config directories, change the key store or self_cert.bin, and open again, so a second open
 * plays the part of a restart and sees what reached the disk. A device has to be opened before it
 * can join an account, and a manual clock makes the stored times exact.
 */
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "domain/crypto/encoding.hpp"
#include "identity/manager.hpp"
#include "identity/roster_store.hpp"
#include "platform/fs/private_file.hpp"
#include "support/identity_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace pn {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Removing first makes the write start from a new file; remove is content with a path that does
// not exist. A failed ASSERT leaves this helper alone, so the calling test runs on.
void write_bytes(const std::filesystem::path& p, const Bytes& b) {
  std::filesystem::remove(p);
  auto f = fs_util::create_private_file(p).value();
  ASSERT_FALSE(f.write_all(b));
}

// The expected texts show the order of the checks. The key PublicKey32{1} differs from the
// certificate's account too, yet the reported fault is the invalid point, so the expected key is
// tested before it is compared with aid.
TEST(DeviceCert, VerificationChecksInOrder) {
  const auto account = crypto::ed25519_from_seed(test::seed_of(1).span());
  const auto device = crypto::generate_ed25519_keypair();
  const auto good = test::make_cert(test::seed_of(1).span(), device.public_key);
  auto ok = identity::cert::verify_device_cert(good.body, good.sig, account.public_key);
  ASSERT_TRUE(ok.has_value()) << ok.error().display();
  EXPECT_EQ(ok->did, device.public_key);

  // Signing the altered body again keeps the signature valid, which leaves the changed field as
  // the one thing wrong with the certificate.
  auto sign_body = [&](CertBody b) { return sign_device_cert(b, test::seed_of(1).span()); };
  CertBody v2 = CertBody::from_cbor(good.body).value();
  v2.v = 2;
  CertBody small_did = CertBody::from_cbor(good.body).value();
  small_did.did = crypto::PublicKey32{1};  // the identity point
  auto malleable = good;
  const auto order = encoding::from_hex_array<32>("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010").value();
  unsigned carry = 0;
  // S fills bytes 32 to 63 of the signature, lowest byte first, so the sum runs upwards with a
  // carry: 0xF0 + 0xED = 0x1DD stores 0xDD and carries 1. Adding the group order leaves the
  // signature equation true, so it takes a check on the range of S to reject this case.
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = malleable.sig[32 + i] + order[i] + carry;
    malleable.sig[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  auto flipped = good;
  flipped.sig[5] ^= 1;
  const auto other = crypto::ed25519_from_seed(test::seed_of(2).span());

  struct Case {
    const char* name;
    SignedCertBody cert;
    crypto::PublicKey32 expected;
    std::string text;
  };
  // 0xA5 is the CBOR head of a map with five pairs. The error speaks of the count although no pair
  // follows, so the count is tested before the fields are read.
  const Case cases[] = {
      {"malformed", {Bytes{0xA5}, good.sig}, account.public_key,
       "malformed cert body: protocol error: CertBody CBOR must have 6 fields, got 5"},
      {"version", sign_body(v2), account.public_key, "cert version must be 1, got 2"},
      {"all-zero account key", good, crypto::PublicKey32{}, "account pubkey is not a valid point"},
      {"small-order account key", good, crypto::PublicKey32{1}, "account pubkey is not a valid point"},
      {"other account", good, other.public_key, "cert aid does not match expected account pubkey"},
      {"small-order device key", sign_body(small_did), account.public_key, "cert did is not a valid point"},
      {"flipped signature", flipped, account.public_key, "cert signature verification failed"},
      {"non-canonical S", malleable, account.public_key, "cert signature verification failed"},
  };
  for (const auto& c : cases) {
    auto r = identity::cert::verify_device_cert(c.cert.body, c.cert.sig, c.expected);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), ErrorKind::CertInvalid) << c.name;
    EXPECT_EQ(r.error().message(), c.text) << c.name;
  }
}

class IdentityTest : public ::testing::Test {
 protected:
  test::Device open() { return test::Device::open(dir_ / "data", dir_ / "config", clock_); }
  std::filesystem::path self_cert() const { return dir_ / "data" / "self_cert.bin"; }
  test::TempDir dir_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(1'700'000'000'000);
};

TEST_F(IdentityTest, NearbyIdentityFirstThenTheAccountReusingItsKeys) {
  auto d = open();
  // Before an account is joined the device has an id and a TLS certificate, but has_device_key()
  // and the fingerprint answer as if there were none, and no self_cert.bin is written.
  EXPECT_FALSE(d.identity->has_identity());
  EXPECT_FALSE(d.keystore->has_device_key());
  EXPECT_FALSE(d.keystore->tls_cert_fingerprint().has_value());
  const auto device_id = d.device_id();
  const auto tls = d.keystore->nearby_identity()->tls_cert_der;
  EXPECT_FALSE(std::filesystem::exists(self_cert()));

  auto again = open();  // the nearby identity is kept
  EXPECT_EQ(again.device_id(), device_id);

  again.join(test::seed_of(9).span(), "laptop");
  EXPECT_TRUE(again.identity->has_identity());
  EXPECT_EQ(again.device_id(), device_id);
  EXPECT_EQ(again.keystore->nearby_identity()->tls_cert_der, tls);
  EXPECT_EQ(again.identity->device_id(), device_id);
  EXPECT_EQ(again.identity->account_id(),
            encoding::to_hex(crypto::sha256(crypto::ed25519_from_seed(test::seed_of(9).span()).public_key)));
  EXPECT_EQ(again.keystore->tls_cert_fingerprint(), encoding::to_hex(crypto::sha256(tls)));
  const auto body = CertBody::from_cbor(again.identity->self_cert()->body).value();
  EXPECT_EQ(body.name, "laptop");
  EXPECT_EQ(body.enrolled, 1'700'000'000'000);

  const auto before = fs_util::read_file(self_cert()).value();
  // A second account is refused even with a different seed, and the byte comparison below shows
  // that the refused call left the certificate file alone.
  auto twice = identity::create_device_identity(*again.identity, test::seed_of(8).span(), "x", "desktop");
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().kind(), ErrorKind::AccountExists);
  EXPECT_EQ(fs_util::read_file(self_cert()).value(), before);

  auto reopened = open();
  EXPECT_EQ(reopened.identity->record(), again.identity->record());
}

TEST_F(IdentityTest, SelfCertFileFaultsFailTheOpen) {
  auto d = open();
  d.join(test::seed_of(3).span());
  const auto good = fs_util::read_file(self_cert()).value();
  const Bytes good_bytes(good.begin(), good.end());
  // Builds six fixed bytes, a four-byte big-endian length and zero padding up to size; a length of
  // 300 becomes 00 00 01 2C. With the 64-byte signature the shortest file is 10 + 64 = 74 bytes,
  // which is why 73 fails on the header and 74 with an empty body gets as far as the CBOR decoder.
  auto with_len = [&](std::uint32_t len, std::size_t size) {
    Bytes b{'P', 'N', 'I', 'C', 1, 0};
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(len >> s));
    b.resize(size, 0);
    return b;
  };
  auto longer = good_bytes;
  longer.push_back(0);
  auto bad_magic = good_bytes;
  bad_magic[3] = 'X';
  struct Case {
    const char* name;
    Bytes file;
    ErrorKind kind;
    std::string text;
  };
  const Case cases[] = {
      {"73 bytes", Bytes(good_bytes.begin(), good_bytes.begin() + 73), ErrorKind::Internal,
       "self-cert file malformed (header)"},
      {"bad magic", bad_magic, ErrorKind::Internal, "self-cert file malformed (header)"},
      {"one byte longer", longer, ErrorKind::Internal, "self-cert file malformed (length)"},
      {"empty body", with_len(0, 74), ErrorKind::Protocol, "unexpected end of CBOR"},
  };
  for (const auto& c : cases) {
    write_bytes(self_cert(), c.file);
    auto ks = Keystore::open(dir_ / "data", test::keystore_options(dir_ / "config")).value();
    auto r = IdentityManager::open(ks, clock_);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    EXPECT_EQ(r.error().message(), c.text) << c.name;
  }
  std::filesystem::remove(self_cert());
  auto ks = Keystore::open(dir_ / "data", test::keystore_options(dir_ / "config")).value();
  // A directory in the file's place exists but cannot be read as a file, so the open reports Io
  // and does not treat the certificate as missing.
  std::filesystem::create_directory(self_cert());
  auto unreadable = IdentityManager::open(ks, clock_);
  EXPECT_EQ(unreadable.error().kind(), ErrorKind::Io);
  EXPECT_TRUE(unreadable.error().message().starts_with("read self-cert: ")) << unreadable.error().message();
}

TEST_F(IdentityTest, AFailedCertificateWriteLeavesTheDeviceAsItWas) {
  auto d = open();
  const auto device_id = d.device_id();
  // A directory at the temporary file's name makes the certificate write fail.
  const auto blocker = dir_ / "data" / fmt::format("self_cert.bin.tmp.{}", ::getpid());
  std::filesystem::create_directories(blocker / "inside");
  auto r = identity::create_device_identity(*d.identity, test::seed_of(6).span(), "pc", "desktop");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  // The account must not stay in the key store when its certificate could not be written; the
  // reopen below checks the same on disk.
  EXPECT_FALSE(d.keystore->has_account());
  EXPECT_FALSE(d.identity->has_identity());

  auto reopened = open();
  EXPECT_FALSE(reopened.identity->has_identity());
  EXPECT_EQ(reopened.device_id(), device_id);
  std::filesystem::remove_all(blocker);
  ASSERT_TRUE(identity::create_device_identity(*reopened.identity, test::seed_of(6).span(), "pc", "desktop"));
  EXPECT_TRUE(open().identity->has_identity());
}

TEST_F(IdentityTest, AMissingOrStaleCertificateIsSignedAgainFromTheKeyStore) {
  auto d = open();
  d.join(test::seed_of(3).span(), "desk");
  const auto device_pub = d.device_pub();
  auto check = [&](const test::Device& opened, std::uint8_t seed, const std::string& name) {
    const auto account = crypto::ed25519_from_seed(test::seed_of(seed).span()).public_key;
    auto cert = opened.identity->self_cert();
    ASSERT_TRUE(cert.has_value()) << name;
    auto body = identity::cert::verify_device_cert(cert->body, cert->sig, account);
    ASSERT_TRUE(body.has_value()) << name;
    EXPECT_EQ(body->did, device_pub);
    EXPECT_EQ(body->name, name);
    EXPECT_EQ(opened.identity->account_id(), encoding::to_hex(crypto::sha256(account)));
    // Written back: the next open loads it as it is.
    EXPECT_EQ(SelfCert::load(*opened.identity).value().cert, *cert);
  };

  // A key install whose certificate write never happened (the rotation's
  // crash window): the certificate still names the old account key.
  ASSERT_TRUE(d.keystore->replace_account_seed(test::seed_of(4).span()));
  // The key is already that of seed 4, while the name can still be taken from the old certificate.
  check(open(), 4, "desk");

  // No certificate at all, but the roster remembers this device's entry.
  auto again = open();
  // Opening the roster once writes roster.bin with this device's entry, name included. That entry
  // is the source of the name after the certificate is removed.
  ASSERT_TRUE(roster::open_cached(*std::make_unique<RosterCache>("roster lock"), dir_ / "data", *again.identity));
  std::filesystem::remove(self_cert());
  check(open(), 4, "desk");

  // Neither: the defaults.
  std::filesystem::remove(self_cert());
  std::filesystem::remove(dir_ / "data" / "roster.bin");
  check(open(), 4, "device");
}

TEST_F(IdentityTest, HealResignsTheTypeAsDesktop) {
  auto d = open();
  EXPECT_EQ(d.identity->heal_device_type().value(), std::nullopt);
  ASSERT_TRUE(identity::create_device_identity(*d.identity, test::seed_of(5).span(), "pc", "phone").has_value());
  auto healed = d.identity->heal_device_type();
  // The outer result says whether healing worked, the inner optional whether a new certificate was
  // made.
  ASSERT_TRUE(healed.has_value() && healed->has_value());
  const auto body = CertBody::from_cbor((*healed)->body).value();
  EXPECT_EQ(body.type, "desktop");
  EXPECT_EQ(body.name, "pc");
  EXPECT_EQ(d.identity->self_cert(), **healed);
  EXPECT_TRUE(identity::cert::verify_device_cert((*healed)->body, (*healed)->sig,
                                                 crypto::ed25519_from_seed(test::seed_of(5).span()).public_key)
                  .has_value());
  EXPECT_EQ(open().identity->self_cert(), **healed);
}

// Accepted are exactly 64 hex digits of either case with at least one not zero. Sixty-three zeros
// and an F pass, and the same zeros with a g fail on the digit.
TEST(Hex, NonzeroHex64) {
  EXPECT_FALSE(hex::is_nonzero_hex64(std::string(64, '0')));
  EXPECT_FALSE(hex::is_nonzero_hex64(std::string(63, 'a')));
  EXPECT_FALSE(hex::is_nonzero_hex64(std::string(65, 'a')));
  EXPECT_FALSE(hex::is_nonzero_hex64(std::string(63, '0') + "g"));
  EXPECT_TRUE(hex::is_nonzero_hex64(std::string(63, '0') + "F"));
  EXPECT_TRUE(hex::is_nonzero_hex64(std::string(64, 'A')));
}

}  // namespace
}  // namespace pn

/*
 * Puts the encrypted key file through its life: first install, upgrade from version 1 to the
 * wrapped version 2, damage, failed writes, wipe and concurrent changes. The tests write
 * keystore.bin through a Keystore or by hand, open it again and compare the loaded material or the
 * error text. The byte offsets follow one layout: a six-byte prefix with the version at offset 4,
 * a 16-byte salt from offset 6, and twelve more bytes up to 34. Version 2 then holds a four-byte
 * length W at 34 and the wrapped key at 38, and the ciphertext comes last.
 */
#include "identity/keystore/store.hpp"

#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "domain/crypto/encoding.hpp"
#include "identity/keystore/key_wrap.hpp"
#include "platform/fs/private_file.hpp"
#include "support/identity_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace pn {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes read_bytes(const std::filesystem::path& p) {
  auto s = fs_util::read_file(p).value();
  return Bytes(s.begin(), s.end());
}

void write_bytes(const std::filesystem::path& p, const Bytes& b) {
  std::filesystem::remove(p);
  auto f = fs_util::create_private_file(p).value();
  ASSERT_FALSE(f.write_all(b));
}

unsigned mode_of(const std::filesystem::path& p) {
  // st starts as zero, so a failed stat gives mode 0 and the comparison in the test fails. The
  // mask drops the file type: 0100600 becomes 0600.
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

class KeystoreTest : public ::testing::Test {
 protected:
  std::filesystem::path data() const { return dir_ / "data"; }
  std::filesystem::path file() const { return data() / "keystore.bin"; }
  KeystoreOptions options() const { return test::keystore_options(dir_ / "config"); }
  KeystoreOptions passphrase_only() const {
    auto o = options();
    o.os_protection = data_protection::unavailable();
    return o;
  }
  // A failed open is recorded as a test failure and gives null. The error is read only when the
  // check fails, because the streamed text is not evaluated otherwise.
  std::shared_ptr<Keystore> open(KeystoreOptions o) {
    auto ks = Keystore::open(data(), std::move(o));
    EXPECT_TRUE(ks.has_value()) << ks.error().display();
    return ks ? *ks : nullptr;
  }
  // A version 1 file of `m` written under the test passphrase.
  Bytes write_v1(const KeyMaterial& m, const std::array<std::uint8_t, 16>& salt) {
    auto key = keystore::derive_passphrase_key(crypto::as_bytes(test::kTestPassphrase), salt).value();
    // Some tests get here before a key store has been opened, so the directory may not exist yet.
    // The missing wrapped key passed below makes write_file produce version 1.
    std::filesystem::create_directories(data());
    EXPECT_TRUE(Keystore::write_file(data(), salt, key.span(), std::nullopt, keystore_blob::encode(m),
                                     crypto::os_random())
                    .has_value());
    return read_bytes(file());
  }
  test::TempDir dir_;
};

TEST_F(KeystoreTest, MissingFileOpensEmptyAndTheFirstInstallWritesIt) {
  auto ks = open(options());
  // Opening a missing file yields an empty key store and creates the data directory, but no file
  // until there is material to keep.
  EXPECT_FALSE(ks->material().has_value());
  EXPECT_FALSE(ks->has_device_key());
  EXPECT_FALSE(ks->local_secret().has_value());
  EXPECT_FALSE(ks->recovery_record().has_value());
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_EQ(mode_of(data()), 0700u);

  const auto m = test::sample_material();
  ASSERT_TRUE(ks->install(m).has_value());
  EXPECT_EQ(mode_of(file()), 0600u);
  const auto bytes = read_bytes(file());
  EXPECT_EQ(bytes[4], 2);  // wrapped form
  EXPECT_EQ(ks->protection(), KeyProtection::DesktopOsKeyring);

  auto again = open(options());
  EXPECT_EQ(again->material(), m);
  EXPECT_TRUE(again->has_device_key());
}

TEST_F(KeystoreTest, AnotherUsersProtectionRefusesTheFileAndLeavesIt) {
  ASSERT_TRUE(open(options())->install(test::sample_material()).has_value());
  const auto before = read_bytes(file());
  auto o = options();
  o.os_protection = test::key_file_protection(dir_ / "other-user-config");
  auto r = Keystore::open(data(), o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Keystore);
  EXPECT_TRUE(r.error().message().starts_with("OS key store refused to unwrap the keystore key (different user"));
  EXPECT_TRUE(r.error().message().ends_with("restore keystore.bin.v1 if present, else re-provision this device"));
  EXPECT_EQ(read_bytes(file()), before);
}

TEST_F(KeystoreTest, VersionOneUpgradesKeepingTheSaltAndABackupUntilTheNextOpen) {
  const auto m = test::sample_material();
  std::array<std::uint8_t, 16> salt{};
  // A salt that is not zero shows that the upgrade carried it over: bytes 6 to 21 of the new file
  // must all be 0xA5.
  salt.fill(0xA5);
  const auto v1 = write_v1(m, salt);

  auto ks = open(options());
  EXPECT_EQ(ks->material(), m);
  const auto v2 = read_bytes(file());
  EXPECT_EQ(v2[4], 2);
  EXPECT_TRUE(std::equal(salt.begin(), salt.end(), v2.begin() + 6));
  EXPECT_EQ(read_bytes(data() / "keystore.bin.v1"), v1);
  EXPECT_EQ(ks->protection(), KeyProtection::DesktopOsKeyring);

  // The backup goes once the wrapped file has been opened by itself; until then a copy that needs
  // just the passphrase remains.
  auto reopened = open(options());
  EXPECT_EQ(reopened->material(), m);
  EXPECT_FALSE(std::filesystem::exists(data() / "keystore.bin.v1"));
}

TEST_F(KeystoreTest, VersionOneStaysWhenNoProtectionWorks) {
  const auto m = test::sample_material();
  std::array<std::uint8_t, 16> salt{};
  const auto v1 = write_v1(m, salt);
  // Without OS protection there is no upgrade, hence no backup either, and the open does not
  // rewrite the file.
  auto ks = open(passphrase_only());
  EXPECT_EQ(ks->material(), m);
  EXPECT_EQ(ks->protection(), KeyProtection::PassphraseWrappedFile);
  EXPECT_EQ(read_bytes(file()), v1);
  EXPECT_FALSE(std::filesystem::exists(data() / "keystore.bin.v1"));
  // Writes keep the passphrase form.
  ASSERT_TRUE(ks->set_recovery(RecoveryRecord{}).has_value());
  EXPECT_EQ(read_bytes(file())[4], 1);

  // Without the passphrase setting a version 1 file cannot open.
  auto o = passphrase_only();
  o.passphrase.reset();
  auto r = Keystore::open(data(), o);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("argon2: the fallback passphrase is not configured"));
}

TEST_F(KeystoreTest, MalformedFilesFailWithTheirTexts) {
  auto header = [](std::uint8_t v, std::uint8_t hi) { return Bytes{'P', 'N', 'K', 'S', v, hi}; };
  auto padded = [&](Bytes b, std::size_t n) {
    b.resize(n, 0);
    return b;
  };
  // 38 bytes is the shortest version 2 header, length field included. With W = 10 the file would
  // need 48 bytes, so it passes the header size and fails on the wrapped key.
  Bytes v2_short_wrapped = padded(header(2, 0), 38);
  v2_short_wrapped[37] = 10;  // W = 10, but nothing follows
  struct Case {
    const char* name;
    Bytes file;
    const char* text;
  };
  // Six-byte files with a wrong magic or version report that and not truncation, so the prefix is
  // judged before the total length. 34 bytes are a complete version 1 header; the empty ciphertext
  // then fails at the seal, with the same text a wrong passphrase gives.
  const Case cases[] = {
      {"five bytes", Bytes{'P', 'N', 'K', 'S', 1}, "truncated keystore file"},
      {"version 3", header(3, 0), "bad keystore magic/version"},
      {"byte five set", header(1, 1), "bad keystore magic/version"},
      {"wrong magic", Bytes{'P', 'N', 'K', 'X', 2, 0}, "bad keystore magic/version"},
      {"v1 of 33 bytes", padded(header(1, 0), 33), "truncated keystore file"},
      {"v2 of 37 bytes", padded(header(2, 0), 37), "truncated keystore file"},
      {"v2 shorter than its wrapped key", v2_short_wrapped, "truncated keystore file"},
      {"v1 empty ciphertext", padded(header(1, 0), 34), "wrong passphrase or corrupt keystore"},
  };
  for (const auto& c : cases) {
    std::filesystem::create_directories(data());
    write_bytes(file(), c.file);
    auto r = Keystore::open(data(), options());
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().display(), std::string("keystore error: ") + c.text) << c.name;
    // A failed open must not replace the file with an empty key store.
    EXPECT_EQ(read_bytes(file()), c.file) << c.name;
  }
}

TEST_F(KeystoreTest, TamperingIsCaughtByTheUnwrapOrTheSeal) {
  const auto m = test::sample_material();
  ASSERT_TRUE(open(options())->install(m).has_value());
  const auto good = read_bytes(file());
  const std::uint32_t w = (good[34] << 24) | (good[35] << 16) | (good[36] << 8) | good[37];
  struct Case {
    std::size_t at;
    bool refused;  // the unwrap refuses (else the seal fails)
  };
  // The offsets hit the first and last byte of the salt, the wrapped key and the ciphertext. With
  // W = 60 they are 6, 21, 38, 97, 98 and the end of the file. The unwrap comes first, so a
  // changed salt is refused there and not by the seal.
  const Case cases[] = {{6, true}, {21, true}, {38, true}, {38 + w - 1, true}, {38 + w, false}, {good.size() - 1, false}};
  for (const auto& c : cases) {
    auto bad = good;
    bad[c.at] ^= 0x01;
    write_bytes(file(), bad);
    auto r = Keystore::open(data(), options());
    ASSERT_FALSE(r.has_value()) << c.at;
    if (c.refused)
      EXPECT_TRUE(r.error().message().starts_with("OS key store refused")) << c.at;
    else
      EXPECT_EQ(r.error().message(), "wrong passphrase or corrupt keystore") << c.at;
  }
  // An empty ciphertext after the wrapped key.
  write_bytes(file(), Bytes(good.begin(), good.begin() + 38 + w));
  EXPECT_EQ(Keystore::open(data(), options()).error().message(), "wrong passphrase or corrupt keystore");

  // Version 1: the salt and the header are bound by the seal.
  std::array<std::uint8_t, 16> salt{};
  const auto v1 = write_v1(m, salt);
  auto bad = v1;
  bad[10] ^= 1;  // salt
  write_bytes(file(), bad);
  EXPECT_EQ(Keystore::open(data(), passphrase_only()).error().message(), "wrong passphrase or corrupt keystore");
}

TEST_F(KeystoreTest, PlaintextRecordsOfEveryAgeOpen) {
  const auto m = test::sample_material();
  auto ks = open(options());
  ASSERT_TRUE(ks->install(m).has_value());

  // Rewrites keystore.bin with the same key but a chosen plaintext.
  auto rewrite = [&](const crypto::SecretBytes& plain) {
    // The key is unwrapped with the file's own salt and protection, then used again with the same
    // salt and wrapped key, so the new plaintext alone can make the next open behave differently.
    const auto bytes = read_bytes(file());
    auto parsed = Keystore::parse_v2(bytes).value();
    auto key = key_wrap::unwrap_key(*parsed.wrapped_key, parsed.salt, *options().os_protection).value();
    ASSERT_TRUE(Keystore::write_file(data(), parsed.salt, key.span(), parsed.wrapped_key, plain, crypto::os_random())
                    .has_value());
  };
  auto full = m;
  full.recovery = RecoveryRecord{};
  full.recovery->entropy.span()[0] = 9;
  full.recovery->confirmed = true;
  full.recovery->escrow_version = 0x0102030405060708ull;
  const auto full_plain = keystore_blob::encode(full);
  // The recovery record takes the last 25 bytes, 17 through the confirmed flag and 8 for the
  // escrow version, and the local secret the 32 before them. Cutting a 300-byte plaintext at 300 -
  // 57 = 243 gives the form without either.
  const std::size_t base = full_plain.size() - 25 - 32;  // ends after x25519_pub

  rewrite(crypto::SecretBytes(full_plain.begin(), full_plain.begin() + base));
  auto old = open(options());
  EXPECT_FALSE(old->recovery_record().has_value());
  EXPECT_NE(old->local_secret(), m.local_secret);  // a new one was made

  // Keeping 17 of the 25 bytes drops just the escrow version, which is then read as 0 while the
  // record itself counts as present.
  rewrite(crypto::SecretBytes(full_plain.begin(), full_plain.begin() + base + 32 + 17));
  auto no_version = open(options())->recovery_record();
  ASSERT_TRUE(no_version.has_value());
  EXPECT_TRUE(no_version->confirmed);
  EXPECT_EQ(no_version->escrow_version, 0u);

  rewrite(full_plain);
  EXPECT_EQ(open(options())->material(), full);

  auto extra = full_plain;
  extra.push_back(0);
  rewrite(extra);
  EXPECT_EQ(Keystore::open(data(), options()).error().message(), "trailing bytes in keystore blob");
  rewrite(crypto::SecretBytes(full_plain.begin(), full_plain.begin() + 40));
  EXPECT_EQ(Keystore::open(data(), options()).error().message(), "truncated keystore blob");
  auto huge = full_plain;
  // A length larger than the remaining bytes has to end in the truncation error and not in a read
  // past the end.
  huge[96] = 0xFF;  // tls_key_der length
  rewrite(huge);
  EXPECT_EQ(Keystore::open(data(), options()).error().message(), "truncated keystore blob");
}

TEST_F(KeystoreTest, FailedWritesLeaveFileAndMemory) {
  test::SwitchableRandom random;
  auto o = options();
  // The key store gets a pointer, so random is declared first and outlives it.
  o.random = &random;
  auto ks = open(o);
  const auto m = test::sample_material();
  ASSERT_TRUE(ks->install(m).has_value());
  const auto before = read_bytes(file());

  random.failing = true;
  auto r = ks->replace_account_seed(std::array<std::uint8_t, 32>{1});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "keystore error: rng: source switched off");
  // Neither copy may move without the other: if memory kept the new seed after the failed write,
  // the running process would hold an account key that the next open does not know.
  EXPECT_EQ(ks->material(), m);
  EXPECT_EQ(read_bytes(file()), before);
  EXPECT_FALSE(ks->install_identity(m.account_seed.span(), crypto::generate_ed25519_keypair(), TlsKeyPair{},
                                    crypto::generate_x25519_keypair().value())
                   .has_value());
  random.failing = false;

  // Without an account the seed and the recovery record cannot be set.
  auto nearby = m;
  // A default-constructed seed marks a device that has joined no account. Its nearby identity
  // stays available, while calls that need the account answer NoAccount.
  nearby.account_seed = crypto::SecretKey32();
  ASSERT_TRUE(ks->install(nearby).has_value());
  EXPECT_FALSE(ks->has_device_key());
  EXPECT_EQ(ks->replace_account_seed(std::array<std::uint8_t, 32>{1}).error().kind(), ErrorKind::NoAccount);
  EXPECT_EQ(ks->set_recovery(RecoveryRecord{}).error().kind(), ErrorKind::NoAccount);
  EXPECT_FALSE(ks->tls_cert_fingerprint().has_value());
  EXPECT_EQ(ks->account_identity().error().kind(), ErrorKind::NoAccount);
  EXPECT_TRUE(ks->nearby_identity().has_value());
}

TEST_F(KeystoreTest, InstallIdentityKeepsTheLocalSecretAndRecovery) {
  auto ks = open(options());
  const auto dev = crypto::generate_ed25519_keypair();
  const auto x = crypto::generate_x25519_keypair().value();
  TlsKeyPair tls{crypto::SecretBytes{1, 2}, {3, 4}};
  std::array<std::uint8_t, 32> seed{};
  seed.fill(5);
  ASSERT_TRUE(ks->install_identity(seed, dev, tls, x).has_value());
  const auto first_secret = ks->local_secret().value();
  EXPECT_FALSE(ks->recovery_record().has_value());
  RecoveryRecord rec;
  rec.escrow_version = 3;
  ASSERT_TRUE(ks->set_recovery(rec).has_value());

  // A new account seed with the same device key: the account key changes, while the device id, a
  // hash of the device's public key, stays.
  seed.fill(6);
  ASSERT_TRUE(ks->install_identity(seed, dev, tls, x).has_value());
  EXPECT_EQ(ks->local_secret().value(), first_secret);
  EXPECT_EQ(ks->recovery_record()->escrow_version, 3u);
  auto id = ks->account_identity().value();
  EXPECT_EQ(id.device_id, encoding::to_hex(crypto::sha256(dev.public_key)));
  EXPECT_EQ(id.account.public_key, crypto::ed25519_from_seed(seed).public_key);
  EXPECT_EQ(id.x25519.public_key, x.public_key);
  EXPECT_EQ(ks->tls_cert_fingerprint(), encoding::to_hex(crypto::sha256(tls.cert_der)));
  EXPECT_EQ(ks->device_id_hex().value(), id.device_id);
}

TEST_F(KeystoreTest, WipeForgetsKeysAndTheNextInstallReKeys) {
  auto ks = open(options());
  ASSERT_TRUE(ks->install(test::sample_material()).has_value());
  const auto before = Keystore::parse_v2(read_bytes(file())).value();
  std::filesystem::copy_file(file(), data() / "keystore.bin.v1");
  ASSERT_TRUE(ks->wipe().has_value());
  EXPECT_FALSE(ks->material().has_value());
  EXPECT_TRUE(ks->rekey_pending());
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_FALSE(std::filesystem::exists(data() / "keystore.bin.v1"));
  EXPECT_TRUE(ks->wipe().has_value());  // nothing left to remove is fine

  ASSERT_TRUE(ks->install(test::sample_material(7)).has_value());
  EXPECT_FALSE(ks->rekey_pending());
  const auto after = Keystore::parse_v2(read_bytes(file())).value();
  // The wipe ends the use of the old wrapping, so the next install must pick a new salt and a new
  // wrapped key.
  EXPECT_NE(after.salt, before.salt);
  EXPECT_NE(after.wrapped_key, before.wrapped_key);
  EXPECT_EQ(open(options())->material(), ks->material());

  // A keystore.bin that cannot be removed stops the wipe with its text.
  std::filesystem::remove(file());
  // A directory with something in it cannot be removed like a file. The keys in memory are gone
  // all the same.
  std::filesystem::create_directories(file() / "inner");
  auto r = ks->wipe();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().display().starts_with("keystore error: remove keystore: ")) << r.error().display();
  EXPECT_FALSE(ks->material().has_value());
}

TEST_F(KeystoreTest, OverlappingInstallsNeverLeaveTheFileBehindMemory) {
  auto ks = open(options());
  ASSERT_TRUE(ks->install(test::sample_material()).has_value());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        RecoveryRecord rec;
        rec.escrow_version = static_cast<std::uint64_t>(t * 100 + i);
        EXPECT_TRUE(ks->set_recovery(rec).has_value());
        std::array<std::uint8_t, 32> seed{};
        seed.fill(static_cast<std::uint8_t>(t + 1));
        EXPECT_TRUE(ks->replace_account_seed(seed).has_value());
      }
    });
  }
  for (auto& t : threads) t.join();
  // Which thread finishes last is open, so no fixed value is expected. Saving and updating memory
  // have to be one step: otherwise two changes could reach the file in one order and memory in the
  // other.
  EXPECT_EQ(open(options())->material(), ks->material());
}

}  // namespace
}  // namespace pn

#include "platform/data_protection/data_protection.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "domain/crypto/encoding.hpp"
#include "identity/keystore/key_wrap.hpp"
#include "platform/host_key_store/host_key_store.hpp"
#include "support/temp_dir.hpp"

namespace pn::data_protection {
namespace {

std::array<std::uint8_t, 16> entropy(std::uint8_t fill) {
  std::array<std::uint8_t, 16> e{};
  e.fill(fill);
  return e;
}

UserOptions key_file_options(const std::filesystem::path& config, std::uint32_t uid = 1000) {
  UserOptions o;
  o.config_dir = config;
  o.uid = uid;
  o.use_secret_service = false;
  return o;
}

TEST(DataProtection, RoundTripsOnlyForTheSameUserAndEntropy) {
  test::TempDir dir;
  auto mine = user_protection(key_file_options(dir / "cfg-a"));
  std::array<std::uint8_t, 32> secret{};
  secret.fill(7);
  auto wrapped = mine->protect(secret, entropy(1));
  ASSERT_TRUE(wrapped.has_value());
  EXPECT_EQ(backend_of(*wrapped), Backend::KeyFile);

  auto back = mine->unprotect(*wrapped, entropy(1));
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(std::equal(back->begin(), back->end(), secret.begin(), secret.end()));

  // Another entropy, another user id, another user's master key, a changed byte.
  EXPECT_FALSE(mine->unprotect(*wrapped, entropy(2)).has_value());
  EXPECT_FALSE(user_protection(key_file_options(dir / "cfg-a", 1001))->unprotect(*wrapped, entropy(1)).has_value());
  auto other = user_protection(key_file_options(dir / "cfg-b"));
  ASSERT_TRUE(other->protect(secret, entropy(1)).has_value());  // makes its own master key
  EXPECT_FALSE(other->unprotect(*wrapped, entropy(1)).has_value());
  for (std::size_t i : {std::size_t{0}, std::size_t{5}, std::size_t{8}, wrapped->size() - 1}) {
    auto bad = *wrapped;
    bad[i] ^= 1;
    EXPECT_FALSE(mine->unprotect(bad, entropy(1)).has_value()) << i;
  }
  // Two wraps of one secret differ (fresh nonce) and both open.
  auto again = mine->protect(secret, entropy(1));
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(*again, *wrapped);
  EXPECT_TRUE(mine->unprotect(*again, entropy(1)).has_value());
}

TEST(DataProtection, KeyFileIsPrivateAndRefusedWhenNot) {
  test::TempDir dir;
  auto p = user_protection(key_file_options(dir.path()));
  std::array<std::uint8_t, 32> secret{};
  auto wrapped = p->protect(secret, entropy(3));
  ASSERT_TRUE(wrapped.has_value());
  const auto key_file = key_file_path(dir.path());
  struct stat st{};
  ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(key_file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // A key file others could read may have leaked: it is not used.
  ::chmod(key_file.c_str(), 0644);
  EXPECT_FALSE(p->unprotect(*wrapped, entropy(3)).has_value());
  EXPECT_FALSE(p->protect(secret, entropy(3)).has_value());
  ::chmod(key_file.c_str(), 0600);
  EXPECT_TRUE(p->unprotect(*wrapped, entropy(3)).has_value());

  // A lost master key cannot be replaced silently for old blobs.
  std::filesystem::remove(key_file);
  EXPECT_FALSE(p->unprotect(*wrapped, entropy(3)).has_value());
}

TEST(DataProtection, UnreachableSessionBusFallsBackToTheKeyFile) {
  test::TempDir dir;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir / "no-bus").string()).c_str(), 1);
  auto o = key_file_options(dir / "cfg");
  o.use_secret_service = true;
  auto p = user_protection(o);
  std::array<std::uint8_t, 32> secret{};
  auto wrapped = p->protect(secret, entropy(4));
  ASSERT_TRUE(wrapped.has_value());
  EXPECT_EQ(backend_of(*wrapped), Backend::KeyFile);
  EXPECT_TRUE(p->unprotect(*wrapped, entropy(4)).has_value());
  // A blob naming the Secret Service does not open without one.
  auto tagged = *wrapped;
  tagged[5] = static_cast<std::uint8_t>(Backend::SecretService);
  EXPECT_FALSE(p->unprotect(tagged, entropy(4)).has_value());
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

// Gives back whatever length it was told to, to check the 32-byte rule.
class FixedLength final : public DataProtection {
 public:
  explicit FixedLength(std::size_t n) : n_(n) {}
  std::optional<std::vector<std::uint8_t>> protect(std::span<const std::uint8_t>, std::span<const std::uint8_t>) override {
    return std::vector<std::uint8_t>{1, 2, 3};
  }
  std::optional<crypto::SecretBytes> unprotect(std::span<const std::uint8_t>, std::span<const std::uint8_t>) override {
    return crypto::SecretBytes(n_, 0x11);
  }

 private:
  std::size_t n_;
};

TEST(KeyWrap, UnwrapGivesAKeyOnlyForExactly32Bytes) {
  const auto e = entropy(0);
  for (std::size_t n : {31u, 33u, 0u}) {
    FixedLength p(n);
    EXPECT_FALSE(key_wrap::unwrap_key(std::vector<std::uint8_t>{1}, e, p).has_value()) << n;
  }
  FixedLength ok(32);
  EXPECT_TRUE(key_wrap::unwrap_key(std::vector<std::uint8_t>{1}, e, ok).has_value());
  EXPECT_FALSE(key_wrap::wrap_new_key(e, *unavailable()).has_value());
}

class FailingRandom final : public crypto::RandomSource {
 public:
  std::expected<void, std::string> fill(std::span<std::uint8_t>) override { return std::unexpected("no entropy"); }
};

TEST(KeyWrap, PassphraseKeyIsArgon2idAndSaltsAreRandom) {
  std::array<std::uint8_t, 16> salt{};
  for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<std::uint8_t>(i);
  const auto pass = crypto::as_bytes("correct horse battery staple!");
  auto a = keystore::derive_passphrase_key(pass, salt);
  ASSERT_TRUE(a.has_value());
  // Reference: argon2-cffi hash_secret_raw(pass, salt, 2, 19456, 1, 32, Type.ID, 19).
  EXPECT_EQ(encoding::to_hex(*a), "a6067a163585670391a8e00f5f8551c4eee7837c6821828126f6aad466e71b3d");
  salt[0] ^= 1;
  auto b = keystore::derive_passphrase_key(pass, salt);
  ASSERT_TRUE(b.has_value());
  EXPECT_NE(*a, *b);

  FailingRandom bad;
  auto s = keystore::random_salt(bad);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().display(), "keystore error: rng: no entropy");
  EXPECT_FALSE(keystore::random_key(bad).has_value());
  EXPECT_FALSE(key_wrap::wrap_new_key(entropy(0), *unavailable(), bad).has_value());
}

// A host store that keeps nothing and XORs, counting forgets.
class ToyHostStore final : public HostKeyStore {
 public:
  bool honest = true;
  int forgets = 0;
  std::optional<KeyProtection> protection_level() override { return KeyProtection::AndroidKeystoreTee; }
  std::optional<std::vector<std::uint8_t>> wrap(std::span<const std::uint8_t> d, std::span<const std::uint8_t> e) override {
    std::vector<std::uint8_t> out(d.begin(), d.end());
    for (std::size_t i = 0; i < out.size(); ++i) out[i] ^= e[i % e.size()];
    return out;
  }
  std::optional<crypto::SecretBytes> unwrap(std::span<const std::uint8_t> w, std::span<const std::uint8_t> e) override {
    crypto::SecretBytes out(w.begin(), w.end());
    for (std::size_t i = 0; i < out.size(); ++i) out[i] ^= e[i % e.size()];
    if (!honest) out[0] ^= 1;
    return out;
  }
  void forget(std::span<const std::uint8_t>) override { ++forgets; }
};

TEST(HostKeyStore, ProbeIsCachedAndTheStoreServesWraps) {
  host_key_store::set(nullptr);
  EXPECT_FALSE(host_key_store::probe());
  EXPECT_FALSE(host_key_store::probe());
  EXPECT_EQ(host_key_store::probe_cache(), 2);

  auto store = std::make_shared<ToyHostStore>();
  host_key_store::set(store);
  EXPECT_TRUE(host_key_store::probe());
  EXPECT_EQ(host_key_store::probe_cache(), 1);
  EXPECT_EQ(store->forgets, 1);
  store->honest = false;
  EXPECT_TRUE(host_key_store::probe());  // cached
  EXPECT_EQ(store->forgets, 1);

  // With a host store registered, the data protection layer is not asked.
  auto wrapped = key_wrap::wrap_new_key(entropy(9), *unavailable());
  ASSERT_TRUE(wrapped.has_value());
  store->honest = true;
  auto key = key_wrap::unwrap_key(wrapped->wrapped, entropy(9), *unavailable());
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(*key, wrapped->key);

  auto liar = std::make_shared<ToyHostStore>();
  liar->honest = false;
  host_key_store::set(liar);
  EXPECT_FALSE(host_key_store::probe());
  EXPECT_EQ(host_key_store::probe_cache(), 0);
  host_key_store::forget(std::vector<std::uint8_t>{1});
  EXPECT_EQ(liar->forgets, 2);
  host_key_store::set(nullptr);
}

}  // namespace
}  // namespace pn::data_protection

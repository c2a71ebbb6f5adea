// The share ciphers: the chunk nonces' layout, the password's length in
// characters (not bytes), AES-256-GCM that refuses a changed byte, and the
// codes drawn only from their alphabets.
#include "domain/crypto/share_crypto.hpp"

#include <gtest/gtest.h>

namespace pn::crypto::share {
namespace {

TEST(ShareCrypto, ChunkNonceIsFourZerosThenTheIndexBigEndian) {
  const struct {
    std::uint64_t index;
    Nonce nonce;
  } cases[] = {{0, {}},
               {1, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
               {256, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}},
               {0x0102030405060708, {0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}}};
  for (const auto& c : cases) EXPECT_EQ(chunk_nonce(c.index), c.nonce) << c.index;
}

TEST(ShareCrypto, PasswordLengthCountsCharacters) {
  std::array<std::uint8_t, 16> salt{};
  const struct {
    std::string password;
    std::string error;
  } cases[] = {{"abcde", "share password must be 6-10 characters, got 5"},
               {"abcdef", ""},
               {"abcdefghij", ""},
               {"abcdefghijk", "share password must be 6-10 characters, got 11"},
               {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", "share password must be 6-10 characters, got 5"},
               {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", ""}};
  for (const auto& c : cases) {
    auto k = password_key(c.password, salt, 1);
    if (c.error.empty()) {
      EXPECT_TRUE(k.has_value()) << c.password;
    } else {
      ASSERT_FALSE(k.has_value()) << c.password;
      EXPECT_EQ(k.error().kind(), ErrorKind::InvalidArgument);
      EXPECT_EQ(k.error().message(), c.error);
    }
  }
  // The two halves are different keys.
  auto k = password_key("abcdefgh", salt, 2);
  ASSERT_TRUE(k);
  EXPECT_NE(k->verifier_input, k->wrapping_key);
}

TEST(ShareCrypto, SealedBytesOpenOnlyUnchanged) {
  const SecretKey32 key = file_key(SecretKey32{}, "0");
  const Bytes plain = to_bytes("a chunk of a shared file");
  Bytes sealed = seal(key, chunk_nonce(3), plain);
  ASSERT_EQ(sealed.size(), plain.size() + kTagLen);
  auto opened = open(key, chunk_nonce(3), sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(Bytes(opened->begin(), opened->end()), plain);
  EXPECT_FALSE(open(key, chunk_nonce(4), sealed));
  EXPECT_FALSE(open(file_key(SecretKey32{}, "1"), chunk_nonce(3), sealed));
  sealed[0] ^= 1;
  EXPECT_FALSE(open(key, chunk_nonce(3), sealed));
}

TEST(ShareCrypto, CodesAreEightCharactersOfTheirAlphabet) {
  for (auto alphabet : {kShareIdAlphabet, kPasswordAlphabet}) {
    for (int i = 0; i < 50; ++i) {
      const std::string code = random_code(alphabet);
      ASSERT_EQ(code.size(), 8u);
      for (char c : code) EXPECT_NE(alphabet.find(c), std::string_view::npos) << code;
    }
  }
}

}  // namespace
}  // namespace pn::crypto::share

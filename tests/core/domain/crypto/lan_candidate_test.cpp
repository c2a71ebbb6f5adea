/*
 * Checks that a LAN address sealed for an account opens again under the same account, device id
 * and time window, and that altered input is refused with the right error. Ordinary cases go
 * through seal, whereas seal_plain and plain_of build blobs by hand, so a test can seal contents
 * that are authentic but wrong in one field. That separates the two stages of open: blobs that
 * fail authentication, and blobs that authenticate but break a rule on version, device, time,
 * family or padding.
 */
#include "domain/crypto/lan_candidate.hpp"

#include <random>

#include <gtest/gtest.h>

#include "domain/crypto/encoding.hpp"

namespace pn::lan_candidate {
namespace {

// Bytes 0x40 to 0x5f, all different, so a mix-up of positions in the key derivation would change
// the key.
const std::array<std::uint8_t, 32> kMaterial = [] {
  std::array<std::uint8_t, 32> a{};
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(0x40 + i);
  return a;
}();
const std::string kDeviceA(64, 'a');
const std::string kDeviceB = std::string(63, 'b') + "c";
// In milliseconds: the cases below add 120'000 for 120 s.
constexpr std::int64_t kNow = 1'750'000'000'000;

// A sealed candidate of any plaintext, as a peer (or a forger holding the key) would build it.
crypto::Bytes seal_plain(const crypto::Bytes& plain, const std::array<std::uint8_t, 32>& material = kMaterial) {
  const std::array<std::uint8_t, 12> nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const crypto::SecretKey32 key = derive_key(material);
  crypto::Bytes out(nonce.begin(), nonce.end());
  auto c = crypto::aead::seal(key.span(), nonce, crypto::as_bytes(kLabel), plain);
  out.insert(out.end(), c.begin(), c.end());
  return out;
}

// Byte 0 is the version, 1 to 32 the device id, 33 to 40 the time, 41 the family and 42 to 57 the
// address field. An IPv4 address fills 42 to 45 and the rest stays zero as padding.
crypto::Bytes plain_of(std::uint8_t version, const std::string& device, std::uint64_t ts, std::uint8_t family,
                       std::size_t len = kPlainLen) {
  crypto::Bytes p(len, 0);
  p[0] = version;
  auto id = *encoding::from_hex(device);
  std::copy(id.begin(), id.end(), p.begin() + 1);
  // Big-endian: i = 0 shifts by 56 and writes the top byte at 33, i = 7 shifts by 0 and writes the
  // lowest at 40.
  for (int i = 0; i < 8; ++i) p[33 + i] = static_cast<std::uint8_t>(ts >> (56 - 8 * i));
  p[41] = family;
  p[42] = 192;
  p[43] = 168;
  p[44] = 7;
  p[45] = 9;
  return p;
}

TEST(LanCandidate, SealedAddressOpensUnderTheSameAccountAndDevice) {
  auto sealed = seal(kMaterial, kDeviceA, boost::asio::ip::make_address_v4("10.1.2.3"), kNow);
  ASSERT_TRUE(sealed) << sealed.error().display();
  EXPECT_EQ(sealed->size(), kSealedLen);
  auto opened = open(kMaterial, kDeviceA, *sealed, kNow + 5);
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ(opened->address.to_string(), "10.1.2.3");
  // The time returned is the sealer's, not the one passed to open.
  EXPECT_EQ(opened->timestamp_ms, static_cast<std::uint64_t>(kNow));
  // Two seals of one address differ: the nonce is fresh.
  EXPECT_NE(*sealed, *seal(kMaterial, kDeviceA, boost::asio::ip::make_address_v4("10.1.2.3"), kNow));
}

TEST(LanCandidate, RefusedCandidatesNameTheirFault) {
  auto other = kMaterial;
  other[0] ^= 1;
  crypto::Bytes good = seal_plain(plain_of(2, kDeviceA, kNow, 4));
  crypto::Bytes padded = plain_of(2, kDeviceA, kNow, 4);
  // Byte 57 is the last of the address field. For family 4 it is padding and must be zero; for
  // family 6 it belongs to the address, so the same value is allowed.
  padded[57] = 1;
  crypto::Bytes v6 = plain_of(2, kDeviceA, kNow, 6);
  v6[57] = 1;
  struct Case {
    const char* what;
    std::string claimed;
    crypto::Bytes sealed;
    std::int64_t now;
    std::string error;  // empty: opens
  };
  // The freshness window includes its ends in both directions: a difference of 120'000 ms opens
  // and 120'001 is refused. The rows with a wrong version, family or padding are sealed under the
  // right key, so they pass authentication and fail on the field itself.
  const std::vector<Case> cases{
      {"relayed under another device", kDeviceB, good, kNow, "lan candidate: sender device id does not match the relayed key"},
      {"exactly 120 s old", kDeviceA, good, kNow + 120'000, ""},
      {"120.001 s old", kDeviceA, good, kNow + 120'001, "lan candidate: timestamp outside the freshness window"},
      {"120 s in the future", kDeviceA, good, kNow - 120'000, ""},
      {"120.001 s in the future", kDeviceA, good, kNow - 120'001, "lan candidate: timestamp outside the freshness window"},
      {"another account", kDeviceA, seal_plain(plain_of(2, kDeviceA, kNow, 4), other), kNow, "AEAD open failed"},
      {"85 bytes", kDeviceA, crypto::Bytes(good.begin(), good.end() - 1), kNow, "lan candidate: sealed blob is 85 bytes"},
      {"87 bytes", kDeviceA, [&] { auto g = good; g.push_back(0); return g; }(), kNow,
       "lan candidate: sealed blob is 87 bytes"},
      {"family 4 padding", kDeviceA, seal_plain(padded), kNow, "lan candidate: non-canonical padding"},
      {"family 6 never checks padding", kDeviceA, seal_plain(v6), kNow, ""},
      {"family 5", kDeviceA, seal_plain(plain_of(2, kDeviceA, kNow, 5)), kNow, "lan candidate: unknown family 5"},
      {"version 1", kDeviceA, seal_plain(plain_of(1, kDeviceA, kNow, 4)), kNow, "lan candidate: unsupported version 1"},
      {"upper-case id", std::string(64, 'A'), good, kNow, "lan candidate: device id is not 64 lowercase hex chars"},
      {"a changed byte", kDeviceA, [&] { auto g = good; g[40] ^= 0x80; return g; }(), kNow, "AEAD open failed"},
  };
  for (const auto& c : cases) {
    auto r = open(kMaterial, c.claimed, c.sealed, c.now);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.what << ": " << r.error().display();
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().message(), c.error) << c.what;
      // A failed tag has its own error kind; the other refusals in the table, from length to
      // freshness, share CertInvalid.
      EXPECT_EQ(r.error().kind(), c.error == "AEAD open failed" ? ErrorKind::VerificationFailed : ErrorKind::CertInvalid)
          << c.what;
    }
  }
  EXPECT_EQ(v6.size(), kPlainLen);
  // The bytes 192 and 168 are c0 and a8, so the first IPv6 group shows that the address is read
  // from byte 42.
  EXPECT_EQ(open(kMaterial, kDeviceA, seal_plain(v6), kNow)->address.to_string().substr(0, 5), "c0a8:");
}

TEST(LanCandidate, SealRefusesABadOwnIdAndAFailingRandomSource) {
  auto bad = seal(kMaterial, "xyz", boost::asio::ip::make_address_v4("10.0.0.1"), kNow);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "lan candidate: device id is not 64 lowercase hex chars");
  // A source that always fails. Its text must come through in the message, and seal must return an
  // error and no blob.
  struct Broken final : crypto::RandomSource {
    std::expected<void, std::string> fill(std::span<std::uint8_t>) override { return std::unexpected("EIO"); }
  } broken;
  auto r = seal(kMaterial, kDeviceA, boost::asio::ip::make_address_v4("10.0.0.1"), kNow, broken);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Internal);
  EXPECT_EQ(r.error().message(), "lan candidate: csprng: EIO");
}

// A bounded sweep of damaged and random blobs: none opens, none crashes,
// and every refusal is one of the opener's own.
TEST(LanCandidate, DamagedAndRandomBlobsNeverOpen) {
  const crypto::Bytes good = *seal(kMaterial, kDeviceA, boost::asio::ip::make_address_v4("10.1.2.3"), kNow);
  // The fixed seed repeats the sequence between runs, and the round number printed on failure
  // leads back to the blob.
  std::mt19937 gen(59);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int round = 0; round < 5000; ++round) {
    crypto::Bytes blob = good;
    switch (round % 3) {
      case 0:  // a few flipped bits
        // One to four flips, since round % 4 runs from 0 to 3. Two flips may hit the same bit and
        // cancel out.
        for (int k = 0; k <= round % 4; ++k) blob[gen() % blob.size()] ^= static_cast<std::uint8_t>(1u << (gen() % 8));
        break;
      case 1:  // cut or grown
        blob.resize(gen() % 200);
        break;
      default:  // noise of the right length or not
        blob.assign(round % 2 ? kSealedLen : gen() % 300, 0);
        for (auto& b : blob) b = static_cast<std::uint8_t>(byte(gen));
    }
    // Cancelled flips or a resize to the original length leave the valid blob, which would rightly
    // open, so such rounds are skipped.
    if (blob == good) continue;
    auto r = open(kMaterial, kDeviceA, blob, kNow);
    ASSERT_FALSE(r) << round;
    const std::string& m = r.error().message();
    // Damage must stop at the length or the tag. An error about a field would mean the plaintext
    // had been judged before it was authenticated.
    EXPECT_TRUE(m == "AEAD open failed" || m.starts_with("lan candidate: sealed blob is ")) << round << ": " << m;
  }
}

}  // namespace
}  // namespace pn::lan_candidate

#include "services/enroll/keys.hpp"

#include "domain/crypto/kdf.hpp"
#include "services/enroll/errors.hpp"
#include "services/pairing/engine/sas.hpp"

namespace pn::enroll {

crypto::NumericCode offer_code(const Id16& enroll_id, const Key32& offer_eph_pub) {
  return crypto::derive_numeric_code(kCodeLabel, enroll_id, offer_eph_pub);
}

Key32 code_commitment(const RawCode& raw, const Key32& joiner_eph_pub) {
  return crypto::sha256({crypto::as_bytes(kCommitLabel), raw, joiner_eph_pub});
}

bool commitment_matches(const RawCode& raw, const Key32& joiner_eph_pub, std::span<const std::uint8_t> expected) {
  const Key32 mine = code_commitment(raw, joiner_eph_pub);
  std::uint8_t diff = expected.size() == mine.size() ? 0 : 1;
  for (std::size_t i = 0; i < mine.size(); ++i) diff |= mine[i] ^ (i < expected.size() ? expected[i] : 0);
  return diff == 0;
}

Result<crypto::SecretKey32> derive_k_enroll(std::span<const std::uint8_t, 32> own_secret, const Key32& peer_public,
                                            const Id16& enroll_id, const Key32& offer_eph_pub,
                                            const Key32& joiner_eph_pub) {
  auto shared = crypto::x25519(own_secret, peer_public);
  if (!shared) return fail(enroll_pn(EnrollErrorKind::LowOrderPoint));
  const auto prk = crypto::kdf::hkdf_extract(enroll_id, *shared);
  crypto::Bytes info = crypto::to_bytes(kEnrollLabel);
  info.insert(info.end(), offer_eph_pub.begin(), offer_eph_pub.end());
  info.insert(info.end(), joiner_eph_pub.begin(), joiner_eph_pub.end());
  return crypto::kdf::hkdf_expand32(prk, info);
}

crypto::Bytes seal_code_reveal(std::span<const std::uint8_t, 32> k_enroll, const RawCode& raw) {
  return crypto::aead::seal(k_enroll, kCodeRevealNonce, {}, raw);
}

std::optional<crypto::SecretBytes> open_code_reveal(std::span<const std::uint8_t, 32> k_enroll,
                                                    std::span<const std::uint8_t> sealed) {
  return crypto::aead::open(k_enroll, kCodeRevealNonce, {}, sealed);
}

std::vector<std::string> sas_words(const Key32& offer_eph_pub, const Key32& joiner_eph_pub, const RawCode& raw) {
  const auto h = crypto::sha256({crypto::as_bytes(kSasLabel), offer_eph_pub, joiner_eph_pub, raw});
  const auto list = pairing::bip39_english();
  std::vector<std::string> out;
  for (std::size_t i = 0; i < 6; ++i) {
    std::uint16_t v = 0;
    for (std::size_t b = 0; b < 11; ++b) {
      const std::size_t bit = i * 11 + b;
      v = static_cast<std::uint16_t>((v << 1) | ((h[bit / 8] >> (7 - bit % 8)) & 1));
    }
    out.emplace_back(list[v]);
  }
  return out;
}

crypto::Bytes envelope_aad(const Id16& enroll_id, const Key32& joiner_device_pub, const Key32& offerer_device_pub,
                           const Key32& offer_eph_pub, const Key32& joiner_eph_pub) {
  crypto::Bytes out = crypto::to_bytes(kEnrollLabel);
  for (std::span<const std::uint8_t> part :
       {std::span<const std::uint8_t>(enroll_id), std::span<const std::uint8_t>(joiner_device_pub),
        std::span<const std::uint8_t>(offerer_device_pub), std::span<const std::uint8_t>(offer_eph_pub),
        std::span<const std::uint8_t>(joiner_eph_pub)})
    out.insert(out.end(), part.begin(), part.end());
  return out;
}

}  // namespace pn::enroll

/*
 * Seals a device's IPv4 address into a fixed-size blob and opens such blobs. The plaintext is a
 * version byte at 0, the device id at 1 to 32, the time at 33 to 40, the address family at 41 and
 * the address at 42 to 57. Opening authenticates the blob first and then checks version, sender,
 * age and address form in that order, so no plaintext field is read from a blob that failed to
 * decrypt.
 */
#include "domain/crypto/lan_candidate.hpp"

#include <algorithm>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/kdf.hpp"

namespace pn::lan_candidate {

namespace {

PnError refused(std::string_view detail) { return PnError(ErrorKind::CertInvalid, fmt::format("lan candidate: {}", detail)); }

}  // namespace

Result<std::array<std::uint8_t, 32>> decode_device_id(std::string_view device_id) {
  // from_hex_array accepts capitals as well, so the stricter test comes first and each id has one
  // accepted spelling.
  if (!encoding::is_lower_hex(device_id, 64)) return std::unexpected(refused("device id is not 64 lowercase hex chars"));
  auto bytes = encoding::from_hex_array<32>(device_id);
  if (!bytes) return std::unexpected(refused("device id length"));
  return *bytes;
}

crypto::SecretKey32 derive_key(std::span<const std::uint8_t, 32> key_material) {
  const crypto::SecretKey32 prk = crypto::kdf::hkdf_extract({}, key_material);
  // The same label is the HKDF info here and the associated data in seal and open; changing it
  // makes blobs sealed earlier impossible to open.
  return crypto::kdf::hkdf_expand32(prk.span(), kLabel);
}

Result<crypto::Bytes> seal(std::span<const std::uint8_t, 32> key_material, std::string_view own_device_id,
                           const boost::asio::ip::address_v4& address, std::uint64_t unix_ms,
                           crypto::RandomSource& random) {
  auto id = decode_device_id(own_device_id);
  if (!id) return std::unexpected(id.error());
  // The key is the same for every blob made from one key material, so each blob needs its own
  // nonce. It travels in front of the ciphertext.
  std::array<std::uint8_t, crypto::aead::kNonceLen> nonce{};
  if (auto r = random.fill(nonce); !r) return fail(ErrorKind::Internal, "lan candidate: csprng: {}", r.error());
  const crypto::SecretKey32 key = derive_key(key_material);
  // The zero fill matters: an IPv4 address takes bytes 42 to 45, and open refuses the blob unless
  // 46 to 57 are zero.
  crypto::SecretBytes plain(kPlainLen, 0);
  plain[0] = 2;
  std::copy(id->begin(), id->end(), plain.begin() + 1);
  // Big-endian: i = 0 shifts by 56 and writes the top byte at 33, i = 7 shifts by 0 and writes the
  // lowest at 40.
  for (int i = 0; i < 8; ++i) plain[33 + i] = static_cast<std::uint8_t>(unix_ms >> (56 - 8 * i));
  plain[41] = 4;
  const auto v4 = address.to_bytes();
  std::copy(v4.begin(), v4.end(), plain.begin() + 42);
  crypto::Bytes out(nonce.begin(), nonce.end());
  const crypto::Bytes sealed = crypto::aead::seal(key.span(), nonce, crypto::as_bytes(kLabel), plain);
  out.insert(out.end(), sealed.begin(), sealed.end());
  return out;
}

Result<Opened> open(std::span<const std::uint8_t, 32> key_material, std::string_view claimed_device_id,
                    std::span<const std::uint8_t> sealed, std::int64_t now_ms) {
  auto id = decode_device_id(claimed_device_id);
  if (!id) return std::unexpected(id.error());
  // 12 nonce bytes, 58 of plaintext and a 16-byte tag make 86. The split into nonce and ciphertext
  // below relies on this check.
  if (sealed.size() != kSealedLen) return std::unexpected(refused(fmt::format("sealed blob is {} bytes", sealed.size())));
  const crypto::SecretKey32 key = derive_key(key_material);
  auto plain = crypto::aead_open_32(key.span(), sealed.first<crypto::aead::kNonceLen>(), crypto::as_bytes(kLabel),
                                    sealed.subspan(crypto::aead::kNonceLen));
  if (!plain) return std::unexpected(plain.error());
  const crypto::SecretBytes& p = *plain;
  if (p.size() != kPlainLen) return std::unexpected(refused(fmt::format("plaintext is {} bytes", p.size())));
  if (p[0] != 2) return std::unexpected(refused(fmt::format("unsupported version {}", p[0])));
  // The id inside is authenticated and the claimed one is not, so a blob relayed under another
  // device's id is refused here.
  if (!std::equal(id->begin(), id->end(), p.begin() + 1))
    return std::unexpected(refused("sender device id does not match the relayed key"));
  std::uint64_t t = 0;
  for (int i = 0; i < 8; ++i) t = (t << 8) | p[33 + i];
  const std::uint64_t now = now_ms < 0 ? 0 : static_cast<std::uint64_t>(now_ms);
  // Subtracts the smaller from the larger, so the unsigned result cannot wrap and a time in the
  // future counts like one in the past. With now at 1000000, a t of 1120000 is 120000 apart and
  // passes; 1120001 is refused.
  const std::uint64_t apart = now > t ? now - t : t - now;
  if (apart > static_cast<std::uint64_t>(kFreshnessMs))
    return std::unexpected(refused("timestamp outside the freshness window"));
  Opened out;
  out.timestamp_ms = t;
  if (p[41] == 4) {
    if (!std::all_of(p.begin() + 46, p.end(), [](std::uint8_t b) { return b == 0; }))
      return std::unexpected(refused("non-canonical padding"));
    boost::asio::ip::address_v4::bytes_type b{};
    std::copy(p.begin() + 42, p.begin() + 46, b.begin());
    out.address = boost::asio::ip::address_v4(b);
  } else if (p[41] == 6) {
    // seal writes family 4 alone, but a 16-byte IPv6 address is accepted here and fills the field,
    // leaving no padding to check.
    boost::asio::ip::address_v6::bytes_type b{};
    std::copy(p.begin() + 42, p.end(), b.begin());
    out.address = boost::asio::ip::address_v6(b);
  } else {
    return std::unexpected(refused(fmt::format("unknown family {}", p[41])));
  }
  return out;
}

}  // namespace pn::lan_candidate

namespace pn::crypto {

Result<SecretBytes> aead_open_32(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
                                 ByteView aad, ByteView ciphertext) {
  const SecretKey32 copy(key);
  auto plain = aead::open(copy.span(), nonce, aad, ciphertext);
  if (!plain) return fail(ErrorKind::VerificationFailed, "AEAD open failed");
  return std::move(*plain);
}

}  // namespace pn::crypto

// Fuzzes the opener of a sibling's sealed LAN candidate. The first byte
// picks: even, the rest is the sealed blob as the server relays it; odd,
// the rest is a plaintext this target seals under the account's key, so the
// checks after the AEAD are reached too. The claimed device id is the seed
// corpus's device unless the second byte is odd (then the next 64 bytes).
// Beyond crashes: a candidate opens only within the freshness window and
// only for the claimed device, and an IPv4 one sealed again by the sender's
// own routine opens to the same address and time.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/lan_candidate.hpp"

namespace {

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "lan_candidate_fuzz: %s\n", what);
  std::abort();
}

constexpr std::int64_t kNow = 1'750'000'000'000;

// Always the same nonce, so a sealed input is repeatable.
class FixedRandom final : public pn::crypto::RandomSource {
 public:
  std::expected<void, std::string> fill(std::span<std::uint8_t> out) override {
    std::fill(out.begin(), out.end(), std::uint8_t{7});
    return {};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace lc = pn::lan_candidate;
  if (size < 2) return 0;
  std::array<std::uint8_t, 32> material{};
  material.fill(0x33);
  std::string device(64, 'a');
  std::size_t at = 2;
  if (data[1] & 1) {
    if (size < at + 64) return 0;
    device.assign(reinterpret_cast<const char*>(data + at), 64);
    at += 64;
  }
  const std::span<const std::uint8_t> rest(data + at, size - at);
  pn::crypto::Bytes sealed;
  if (data[0] & 1) {
    std::array<std::uint8_t, 12> nonce{};
    nonce.fill(7);
    const pn::crypto::SecretKey32 key = lc::derive_key(material);
    sealed.assign(nonce.begin(), nonce.end());
    const pn::crypto::Bytes ct = pn::crypto::aead::seal(key.span(), nonce, pn::crypto::as_bytes(lc::kLabel),
                                                        pn::crypto::ByteView(rest.data(), rest.size()));
    sealed.insert(sealed.end(), ct.begin(), ct.end());
  } else {
    sealed.assign(rest.begin(), rest.end());
  }
  auto opened = lc::open(material, device, sealed, kNow);
  if (!opened) {
    const auto kind = opened.error().kind();
    require(kind == pn::ErrorKind::CertInvalid || kind == pn::ErrorKind::VerificationFailed, "an unexpected kind");
    return 0;
  }
  require(sealed.size() == lc::kSealedLen, "a blob of another length opened");
  const std::uint64_t t = opened->timestamp_ms;
  const std::uint64_t apart = t > kNow ? t - kNow : kNow - t;
  require(apart <= static_cast<std::uint64_t>(lc::kFreshnessMs), "a stale candidate opened");
  require(pn::encoding::is_lower_hex(device, 64), "a candidate opened under a malformed id");
  if (opened->address.is_v4()) {
    FixedRandom random;
    auto again = lc::seal(material, device, opened->address.to_v4(), t, random);
    require(again.has_value(), "the sender's routine refused what opened");
    auto reopened = lc::open(material, device, *again, kNow);
    require(reopened && reopened->address == opened->address && reopened->timestamp_ms == t,
            "a sealed candidate opens to something else");
  }
  return 0;
}

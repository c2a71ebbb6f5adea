// Fuzzes the account advert reader: the datagram's parse and every check of
// the advert that follows (certificate, membership signature, fingerprint,
// freshness, replay) against a fixed account key. Beyond crashes: a parse
// failure is Protocol, and no advert validates twice under one replay guard.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "domain/named_mutex.hpp"
#include "services/discovery/engine/service/advert.hpp"

namespace {
namespace d = pn::discovery;

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "account_advert_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto advert = d::parse_advert(bytes);
  if (!advert) {
    require(advert.error().kind() == pn::ErrorKind::Protocol, "a parse failure that is not Protocol");
    return 0;
  }
  pn::crypto::PublicKey32 account{};
  for (std::size_t i = 0; i < account.size(); ++i) account[i] = static_cast<std::uint8_t>(i * 7 + 1);
  pn::Mutex<d::AdvertReplayGuard> guard{"advert replay guard lock"};
  const auto now = advert->nonce_ts;
  const auto first = d::validate_advert(*advert, account, "own-fingerprint", guard, now);
  if (first) {
    const auto second = d::validate_advert(*advert, account, "own-fingerprint", guard, now);
    require(!second.has_value(), "an advert validated twice");
  }
  return 0;
}

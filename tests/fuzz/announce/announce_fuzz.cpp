// Fuzzes the nearby announce reader with the datagram as it comes off the
// socket. Beyond crashes: an announce that reads has cleaned tokens (16 or
// 120 lowercase hex characters, at most 32; an identity token of 16), and
// writes out to a datagram that reads back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "services/discovery/nearby/announce.hpp"

namespace {
namespace nb = pn::nearby;

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "announce_fuzz: %s\n", what);
  std::abort();
}

constexpr std::string_view kOwn = "aa11aa11aa11aa11aa11aa11aa11aa11aa11aa11aa11aa11aa11aa11aa11aa11";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto read = nb::NearbyAdvert::read({data, size}, kOwn);
  if (!read) return 0;
  require(read->fingerprint != kOwn, "our own announce was read");
  if (read->identity_token) require(nb::is_lower_hex(*read->identity_token, 16), "an identity token kept uncleaned");
  if (read->friend_tokens) {
    require(read->friend_tokens->size() <= nb::kMaxFriendTokens, "more friend tokens than the cap");
    for (const auto& t : *read->friend_tokens)
      require(nb::is_lower_hex(t, 16) || nb::is_lower_hex(t, 120), "a friend token kept uncleaned");
  }
  const auto text = read->to_json();
  const auto again = nb::NearbyAdvert::read(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), kOwn);
  require(again.has_value(), "a written announce does not read back");
  require(again->to_json() == text, "an announce changed on its way through the writer");
  return 0;
}

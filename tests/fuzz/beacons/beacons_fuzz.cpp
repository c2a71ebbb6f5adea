// Fuzzes the readers a sighting's tokens go through: the announce's token
// list cleaning and the sibling beacon opening, over the input as a token and
// as a list of tokens; and a beacon the harness seals from the input (a
// device id of its bytes) under a fixed account seed. Beyond crashes: a
// sealed beacon opens to its device id in its epoch only, and no altered
// character of it opens.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/primitives.hpp"
#include "domain/crypto/sibling_beacon.hpp"
#include "services/discovery/nearby/announce.hpp"

namespace {

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "beacons_fuzz: %s\n", what);
  std::abort();
}

const std::array<std::uint8_t, 32> kSeed{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 9, 8, 7, 6, 5, 4,
                                         3, 2, 1, 0, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 9, 8};

// The input's bytes as a nonce source, so a sealed beacon is the input's.
class InputRandom final : public pn::crypto::RandomSource {
 public:
  InputRandom(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::expected<void, std::string> fill(std::span<std::uint8_t> out) override {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = size_ ? data_[(at_++) % size_] : 0;
    return {};
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const auto key = pn::sibling_beacon::derive_key(kSeed);
  const std::uint64_t epoch = size > 0 ? data[0] : 0;

  (void)pn::sibling_beacon::open(key, text, epoch);
  std::vector<std::string> tokens;
  for (std::size_t at = 0; at <= text.size() && tokens.size() < 64;) {
    const auto comma = text.find(',', at);
    tokens.emplace_back(text.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at));
    if (comma == std::string_view::npos) break;
    at = comma + 1;
  }
  const auto kept = pn::nearby::clean_friend_tokens(tokens);
  require(kept.size() <= pn::nearby::kMaxFriendTokens, "more tokens kept than the cap");
  for (const auto& t : kept) {
    require(pn::nearby::is_lower_hex(t, 16) || pn::nearby::is_lower_hex(t, 120), "a token kept uncleaned");
    (void)pn::sibling_beacon::open(key, t, epoch);
  }

  std::array<std::uint8_t, 32> id{};
  for (std::size_t i = 0; i < id.size() && i < size; ++i) id[i] = data[i];
  const auto device = pn::encoding::to_hex(id);
  InputRandom random(data, size);
  const auto sealed = pn::sibling_beacon::seal(kSeed, device, epoch, random);
  require(sealed.has_value() && pn::nearby::is_lower_hex(*sealed, 120), "a beacon does not seal to 120 hex");
  const auto opened = pn::sibling_beacon::open(key, *sealed, epoch);
  require(opened && *opened == device, "a sealed beacon does not open to its device");
  require(!pn::sibling_beacon::open(key, *sealed, epoch + 1), "a beacon opened in another epoch");
  std::string altered = *sealed;
  const std::size_t at = size > 1 ? data[1] % altered.size() : 0;
  altered[at] = altered[at] == '0' ? '1' : '0';
  require(!pn::sibling_beacon::open(key, altered, epoch), "an altered beacon opened");
  return 0;
}

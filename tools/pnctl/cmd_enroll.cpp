// Subcommands around enrollment that tests play a stranger with.
#include <sodium.h>

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "command.hpp"
#include "domain/crypto/numeric_code.hpp"
#include "domain/crypto/primitives.hpp"
#include "hex_args.hpp"

namespace {

constexpr std::string_view kLabel = "pellun/enroll-code/v1";

// The code's four bytes by HKDF-SHA256 (zero salt, the label as info, the
// first expand block): the extract's keyed state is made once and copied.
std::uint32_t code_number(const crypto_auth_hmacsha256_state& extract, std::span<const std::uint8_t, 48> ikm,
                          std::span<const std::uint8_t, 22> info) {
  crypto_auth_hmacsha256_state st = extract;
  std::array<std::uint8_t, 32> prk{}, okm{};
  crypto_auth_hmacsha256_update(&st, ikm.data(), ikm.size());
  crypto_auth_hmacsha256_final(&st, prk.data());
  crypto_auth_hmacsha256_init(&st, prk.data(), prk.size());
  crypto_auth_hmacsha256_update(&st, info.data(), info.size());
  crypto_auth_hmacsha256_final(&st, okm.data());
  return (std::uint32_t{okm[0]} << 24) | (std::uint32_t{okm[1]} << 16) | (std::uint32_t{okm[2]} << 8) | okm[3];
}

}  // namespace

// The six-digit code of an offer follows from its public beacon: a stranger
// who sees the code another device shows grinds enroll ids for an
// ephemeral key of its own until its offer has the same code.
PNCTL_COMMAND(cmd_enroll_grind, "enroll-grind",
              "<code> <eph-pub-hex> : an enroll id whose offer code with this key is <code> (JSON)") {
  if (args.size() != 2) return pnctl::usage_error("enroll-grind takes a six-digit code and a 32-byte key in hex");
  const std::string& code = args[0];
  if (code.size() != 6 || code.find_first_not_of("0123456789") != std::string::npos)
    return pnctl::usage_error("'{}' is not a six-digit code", code);
  auto key = pnctl::hex_arg(args[1]);
  if (!key || key->size() != 32) return pnctl::usage_error("the key must be 32 bytes of hex");
  if (sodium_init() < 0) return 1;
  const std::uint32_t want = static_cast<std::uint32_t>(std::stoul(code));
  const std::array<std::uint8_t, 32> zero_salt{};
  crypto_auth_hmacsha256_state extract;
  crypto_auth_hmacsha256_init(&extract, zero_salt.data(), zero_salt.size());
  std::array<std::uint8_t, 22> info{};
  std::memcpy(info.data(), kLabel.data(), kLabel.size());
  info[21] = 0x01;
  auto start = pn::crypto::random_array<16>();
  if (!start) return 1;

  std::atomic<bool> found{false};
  std::mutex m;
  std::optional<std::array<std::uint8_t, 16>> hit;
  const unsigned workers = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
  std::vector<std::thread> threads;
  for (unsigned w = 0; w < workers; ++w)
    threads.emplace_back([&, w] {
      std::array<std::uint8_t, 48> ikm{};
      std::copy(start->begin(), start->end(), ikm.begin());
      std::copy(key->begin(), key->end(), ikm.begin() + 16);
      ikm[7] = static_cast<std::uint8_t>(w);
      for (std::uint64_t n = 0; n < 50'000'000 && !found.load(std::memory_order_relaxed); ++n) {
        for (int i = 0; i < 8; ++i) ikm[8 + i] = static_cast<std::uint8_t>(n >> (8 * i));
        if (code_number(extract, ikm, info) % 1'000'000 != want) continue;
        std::lock_guard l(m);
        if (!hit) hit.emplace(), std::copy(ikm.begin(), ikm.begin() + 16, hit->begin());
        found.store(true);
      }
    });
  for (auto& t : threads) t.join();
  if (!hit) {
    fmt::print(stderr, "pnctl: enroll-grind gave up\n");
    return 1;
  }
  // The program's own derivation has the last word.
  std::array<std::uint8_t, 32> pub{};
  std::copy(key->begin(), key->end(), pub.begin());
  if (pn::crypto::derive_numeric_code(kLabel, *hit, pub).text != code) {
    fmt::print(stderr, "pnctl: enroll-grind found a code the derivation does not give\n");
    return 1;
  }
  fmt::print("{}\n", nlohmann::json{{"enrollId", pn::encoding::to_hex(*hit)}, {"workers", workers}}.dump());
  return 0;
}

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

// The bytes of `ikm` from `vary` on (8 of them) walked by each worker until
// the offer code of the whole is `want`: the 48 bytes found, or nothing.
std::optional<std::array<std::uint8_t, 48>> grind(std::array<std::uint8_t, 48> ikm, std::size_t vary,
                                                  std::uint32_t want, unsigned workers) {
  const std::array<std::uint8_t, 32> zero_salt{};
  crypto_auth_hmacsha256_state extract;
  crypto_auth_hmacsha256_init(&extract, zero_salt.data(), zero_salt.size());
  std::array<std::uint8_t, 22> info{};
  std::memcpy(info.data(), kLabel.data(), kLabel.size());
  info[21] = 0x01;
  std::atomic<bool> found{false};
  std::mutex m;
  std::optional<std::array<std::uint8_t, 48>> hit;
  std::vector<std::thread> threads;
  for (unsigned w = 0; w < workers; ++w)
    threads.emplace_back([&, w, ikm]() mutable {
      ikm[vary - 1] = static_cast<std::uint8_t>(w);
      for (std::uint64_t n = 0; n < 50'000'000 && !found.load(std::memory_order_relaxed); ++n) {
        for (int i = 0; i < 8; ++i) ikm[vary + i] = static_cast<std::uint8_t>(n >> (8 * i));
        if (code_number(extract, ikm, info) % 1'000'000 != want) continue;
        std::lock_guard l(m);
        if (!hit) hit = ikm;
        found.store(true);
      }
    });
  for (auto& t : threads) t.join();
  return hit;
}

int grind_command(pnctl::Args args, bool key_part) {
  const char* name = key_part ? "enroll-grind-key" : "enroll-grind";
  if (args.size() != 2)
    return pnctl::usage_error("{} takes a six-digit code and {} in hex", name,
                              key_part ? "a 16-byte enroll id" : "a 32-byte key");
  const std::string& code = args[0];
  if (code.size() != 6 || code.find_first_not_of("0123456789") != std::string::npos)
    return pnctl::usage_error("'{}' is not a six-digit code", code);
  auto fixed = pnctl::hex_arg(args[1]);
  if (!fixed || fixed->size() != (key_part ? 16u : 32u))
    return pnctl::usage_error("{}", key_part ? "the enroll id must be 16 bytes of hex" : "the key must be 32 bytes of hex");
  if (sodium_init() < 0) return 1;
  auto start = pn::crypto::random_array<32>();
  if (!start) return 1;
  std::array<std::uint8_t, 48> ikm{};
  if (key_part) {
    std::copy(fixed->begin(), fixed->end(), ikm.begin());
    std::copy(start->begin(), start->end(), ikm.begin() + 16);
  } else {
    std::copy(start->begin(), start->begin() + 16, ikm.begin());
    std::copy(fixed->begin(), fixed->end(), ikm.begin() + 16);
  }
  const unsigned workers = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
  auto hit = grind(ikm, key_part ? 24 : 8, static_cast<std::uint32_t>(std::stoul(code)), workers);
  if (!hit) {
    fmt::print(stderr, "pnctl: {} gave up\n", name);
    return 1;
  }
  std::array<std::uint8_t, 16> id{};
  std::array<std::uint8_t, 32> pub{};
  std::copy(hit->begin(), hit->begin() + 16, id.begin());
  std::copy(hit->begin() + 16, hit->end(), pub.begin());
  // The program's own derivation has the last word.
  if (pn::crypto::derive_numeric_code(kLabel, id, pub).text != code) {
    fmt::print(stderr, "pnctl: {} found a code the derivation does not give\n", name);
    return 1;
  }
  fmt::print("{}\n", nlohmann::json{{"enrollId", pn::encoding::to_hex(id)},
                                    {"ephPub", pn::encoding::to_hex(pub)},
                                    {"workers", workers}}
                         .dump());
  return 0;
}

}  // namespace

// The six-digit code of an offer follows from its public beacon: a stranger
// who sees the code another device shows grinds enroll ids for an
// ephemeral key of its own until its offer has the same code.
PNCTL_COMMAND(cmd_enroll_grind, "enroll-grind",
              "<code> <eph-pub-hex> : an enroll id whose offer code with this key is <code> (JSON)") {
  return grind_command(args, false);
}

// Or it keeps the offer's own enroll id and grinds a key for it.
PNCTL_COMMAND(cmd_enroll_grind_key, "enroll-grind-key",
              "<code> <enroll-id-hex> : a key whose offer code with this enroll id is <code> (JSON)") {
  return grind_command(args, true);
}

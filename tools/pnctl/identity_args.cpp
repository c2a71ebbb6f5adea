/*
 * Turns command line words into DeviceArgs, opens the key store and identity they name, and prints
 * the public side of the result as JSON. Control runs from device_args to open_device to describe,
 * and the key store is opened first because the identity is built on it. A failed open prints its
 * error through fail_with and hands back the exit code, so callers just return it.
 */
#include "identity_args.hpp"

#include "domain/crypto/encoding.hpp"
#include "hex_args.hpp"
#include "domain/crypto/primitives.hpp"
#include "platform/clock/clock.hpp"

namespace pnctl {

// Options may stand anywhere among the positional words, and a repeated option keeps its last
// value. For example, "d --now-ms=5 x" gives data_dir "d", now_ms 5 and rest {"x"}.
std::optional<DeviceArgs> device_args(Args args) {
  DeviceArgs out;
  for (const auto& a : args) {
    if (a == "--passphrase-only") {
      out.passphrase_only = true;
    } else if (a.starts_with("--secret-service-timeout-ms=")) {
      auto ms = int_arg<std::int64_t>(a.substr(a.find('=') + 1));
      // The timeout must be above zero, while --now-ms below takes zero and negative values too.
      if (!ms || *ms <= 0) return std::nullopt;
      out.secret_service_timeout = std::chrono::milliseconds(*ms);
    } else if (a.starts_with("--fixed-random=")) {
      auto seed = hex_arg_n<32>(a.substr(a.find('=') + 1));
      if (!seed) return std::nullopt;
      out.fixed_random = *seed;
    } else if (a.starts_with("--now-ms=")) {
      auto ms = int_arg<std::int64_t>(a.substr(a.find('=') + 1));
      if (!ms) return std::nullopt;
      out.now_ms = *ms;
    } else if (a.starts_with("--")) {
      // Unknown options are refused here, so a mistyped one never ends up as a data directory or
      // in rest.
      return std::nullopt;
    } else if (out.data_dir.empty()) {
      out.data_dir = a;
    } else {
      out.rest.push_back(a);
    }
  }
  if (out.data_dir.empty()) return std::nullopt;
  return out;
}

int fail_with(const pn::PnError& e) {
  fmt::print(stderr, "pnctl: {}\n", e.display());
  return 1;
}

namespace {

// SHA-256 of the seed and a block counter, block after block.
class SeededRandom final : public pn::crypto::RandomSource {
 public:
  explicit SeededRandom(const std::array<std::uint8_t, 32>& seed) : seed_(seed) {}
  std::expected<void, std::string> fill(std::span<std::uint8_t> out) override {
    for (std::size_t at = 0; at < out.size();) {
      std::array<std::uint8_t, 8> n{};
      // The counter goes in low byte first, so the stream is the same on machines of either byte
      // order.
      for (int i = 0; i < 8; ++i) n[i] = static_cast<std::uint8_t>(counter_ >> (8 * i));
      ++counter_;
      const auto block = pn::crypto::sha256({pn::crypto::ByteView(seed_), pn::crypto::ByteView(n)});
      // The unused tail of a block is dropped: a 40-byte fill takes 32 bytes of one block and 8 of
      // the next, and the following fill starts on a third. The bytes drawn thus depend on the
      // sizes of the calls, not just on their total.
      const std::size_t take = std::min(block.size(), out.size() - at);
      std::copy_n(block.begin(), take, out.begin() + static_cast<std::ptrdiff_t>(at));
      at += take;
    }
    return {};
  }

 private:
  std::array<std::uint8_t, 32> seed_;
  std::uint64_t counter_ = 0;
};

}  // namespace

std::expected<OpenDevice, int> open_device(const DeviceArgs& a) {
  pn::KeystoreOptions o;
  // The key store keeps a pointer to its source: one for the process.
  static std::optional<SeededRandom> seeded;
  // Each seeded open replaces the source in place and restarts its counter at 0, which is what
  // makes the drawn bytes repeat.
  if (a.fixed_random) o.random = &seeded.emplace(*a.fixed_random);
  o.passphrase = pn::fallback_passphrase_setting();
  // --passphrase-only wins when a timeout is given as well; with neither, os_protection keeps the
  // default of KeystoreOptions.
  if (a.passphrase_only) {
    o.os_protection = pn::data_protection::unavailable();
  } else if (a.secret_service_timeout) {
    auto user = pn::data_protection::options_from_environment();
    if (!user) return std::unexpected(fail_with(pn::PnError::internal("no configuration directory ($HOME) is known")));
    user->secret_service_timeout = *a.secret_service_timeout;
    o.os_protection = pn::data_protection::user_protection(std::move(*user));
  }
  auto ks = pn::Keystore::open(a.data_dir, std::move(o));
  if (!ks) return std::unexpected(fail_with(ks.error()));
  std::shared_ptr<pn::Clock> clock = pn::system_clock();
  if (a.now_ms) clock = std::make_shared<pn::ManualClock>(*a.now_ms);
  auto id = pn::IdentityManager::open(*ks, clock);
  if (!id) return std::unexpected(fail_with(id.error()));
  return OpenDevice{*ks, *id};
}

nlohmann::ordered_json describe(const OpenDevice& d) {
  using pn::encoding::to_hex;
  nlohmann::ordered_json out;
  auto nearby = d.keystore->nearby_identity();
  // Without a nearby identity the three device fields are empty strings, whereas the account and
  // TLS fields below become null when absent.
  out["device_id"] = nearby ? pn::key_id_hex(nearby->device_pub) : "";
  out["device_pub"] = nearby ? to_hex(nearby->device_pub) : "";
  out["x25519_pub"] = nearby ? to_hex(nearby->x25519_pub) : "";
  out["protection"] = pn::key_protection_name(d.keystore->protection());
  out["has_account"] = d.keystore->has_account();
  auto rec = d.identity->record();
  out["account_id"] = rec ? nlohmann::ordered_json(rec->account_id) : nlohmann::ordered_json(nullptr);
  out["account_pub"] = rec ? nlohmann::ordered_json(to_hex(rec->aid)) : nlohmann::ordered_json(nullptr);
  out["cert_body"] = rec ? nlohmann::ordered_json(to_hex(rec->cert.body)) : nlohmann::ordered_json(nullptr);
  out["cert_sig"] = rec ? nlohmann::ordered_json(to_hex(rec->cert.sig)) : nlohmann::ordered_json(nullptr);
  auto fp = d.keystore->tls_cert_fingerprint();
  out["tls_fingerprint"] = fp ? nlohmann::ordered_json(*fp) : nlohmann::ordered_json(nullptr);
  return out;
}

}  // namespace pnctl

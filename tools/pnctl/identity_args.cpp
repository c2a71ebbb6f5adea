#include "identity_args.hpp"

#include "domain/crypto/encoding.hpp"
#include "hex_args.hpp"
#include "platform/clock/clock.hpp"

namespace pnctl {

std::optional<DeviceArgs> device_args(Args args) {
  DeviceArgs out;
  for (const auto& a : args) {
    if (a == "--passphrase-only") {
      out.passphrase_only = true;
    } else if (a.starts_with("--secret-service-timeout-ms=")) {
      auto ms = int_arg<std::int64_t>(a.substr(a.find('=') + 1));
      if (!ms || *ms <= 0) return std::nullopt;
      out.secret_service_timeout = std::chrono::milliseconds(*ms);
    } else if (a.starts_with("--")) {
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

std::expected<OpenDevice, int> open_device(const DeviceArgs& a) {
  pn::KeystoreOptions o;
  o.passphrase = pn::fallback_passphrase_setting();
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
  auto id = pn::IdentityManager::open(*ks, pn::system_clock());
  if (!id) return std::unexpected(fail_with(id.error()));
  return OpenDevice{*ks, *id};
}

nlohmann::ordered_json describe(const OpenDevice& d) {
  using pn::encoding::to_hex;
  nlohmann::ordered_json out;
  auto nearby = d.keystore->nearby_identity();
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

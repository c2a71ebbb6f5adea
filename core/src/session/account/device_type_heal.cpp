#include "session/account/device_type_heal.hpp"

#include "domain/crypto/cert_body.hpp"
#include "identity/keystore/identities.hpp"
#include "identity/roster_store.hpp"
#include "domain/version.hpp"
#include "identity/manager.hpp"
#include "obs/log/log.hpp"
#include "platform/clock/clock.hpp"
#include "session/account/account_service.hpp"
#include "services/account_link/link_book.hpp"
#include "session/roster/roster_service.hpp"

namespace pn::account {

namespace {
constexpr std::string_view kIdentityTarget = "pn::svc::identity";
}

void heal_device_type(const DeviceTypeHeal& p, bool revoked) {
  auto cert = p.identity.self_cert();
  if (!cert) return;
  auto body = CertBody::from_cbor(cert->body);
  if (!body) return;
  if (revoked) {
    log::debug(kIdentityTarget, "device_type heal skipped: this device is revoked");
    return;
  }
  std::string effective = body->type;
  if (body->type == "mobile" || body->type == "Tablet") {
    auto healed = p.identity.heal_device_type();
    if (!healed || !*healed) {
      log::warn(kIdentityTarget, {{"error", healed ? "no identity" : healed.error().display()}},
                "device_type heal could not re-sign the self-cert");
      return;
    }
    log::info(kIdentityTarget, {{"was", body->type}, {"now", "desktop"}}, "healed this device's signed device_type");
    effective = "desktop";
    auto roster = p.roster.store();
    if (roster) {
      auto r = (*roster)->update_self((*healed)->body, (*healed)->sig, p.clock.unix_now_ms());
      if (!r) log::warn(kIdentityTarget, {{"error", r.error().display()}}, "device_type heal: roster update_self failed");
    }
  }
  const std::string h = key_id_hex(body->did);
  const auto publish = [&](const std::string& name, const std::string& value) {
    if (p.link.synced_field(name) != value) (void)p.account.apply_profile_field(name, value);
  };
  if (!effective.empty()) publish("device." + h + ".device_type", effective);
  publish("device." + h + ".os", std::string(kPlatformOs));
}

}  // namespace pn::account

/*
 * Answers synchronous commands about the app version, the device's id, certificate and key
 * storage, and the machine's display name. The account and key queries go through the core session
 * in the shared state, while version and device name need no session. The name lookup takes its
 * environment and host name sources as parameters; the overload without arguments plugs in the
 * process environment and gethostname.
 */
#include "commands/identity.hpp"

#include <unistd.h>

#include "commands/families.hpp"
#include "text/utf8.hpp"
#include "events/roster_device_row.hpp"
#include "platform/host_key_store/host_key_store.hpp"
#include "runtime/core_session/core_session.hpp"
#include "state/app_identity.hpp"

namespace pn::desktop::commands {

namespace {

Outcome core_version(CommandCtx&) { return Json(std::string(kAppVersion)); }

Outcome get_device_id(CommandCtx& c) {
  PN_TRY(state, core_state(c));
  PN_TRY(core, state->core());
  // The identity manager's id wins; the keystore is asked only when the manager has none.
  if (auto id = core->identity_manager().device_id()) return Json(*id);
  PN_TRY(id, core->keystore().device_id_hex());
  return Json(id);
}

Outcome get_self_cert(CommandCtx& c) {
  PN_TRY(state, core_state(c));
  PN_TRY(core, state->core());
  auto cert = core->identity_manager().self_cert();
  // The handle is given up before the row is built, so cert must stay valid without it from here
  // on.
  core.reset();
  if (!cert) return reject(PnError::no_account());
  PN_TRY(row, RosterDeviceRow::from_cert(cert->body, true));
  return row.to_json();
}

// has_account and can_enroll: "session lock" held while the identity
// manager takes its own.
Outcome has_account(CommandCtx& c) {
  PN_TRY(state, core_state(c));
  auto session = state->session.lock();
  // With no core in the session this answers false, where the other session commands must first
  // obtain one through state->core().
  return Json(*session && (*session)->identity_manager().has_identity());
}

Outcome can_enroll(CommandCtx& c) { return has_account(c); }

Outcome get_os_device_name(CommandCtx&) { return Json(os_device_name()); }

Outcome keystore_backend(CommandCtx& c) {
  PN_TRY(state, core_state(c));
  PN_TRY(core, state->core());
  if (!core->identity_manager().has_identity()) return reject(ErrorKind::NoAccount, "no account");
  return Json(std::string(key_protection_name(core->keystore().protection())));
}

Outcome tls_cert_fingerprint(CommandCtx& c) {
  PN_TRY(state, core_state(c));
  PN_TRY(core, state->core());
  auto fp = core->keystore().tls_cert_fingerprint();
  if (!fp) return reject(PnError::no_account());
  return Json(*fp);
}

}  // namespace

namespace {

// The Unicode White_Space characters, as UTF-8.
constexpr std::string_view kWhiteSpace[] = {
    "\t", "\n", "\v", "\f", "\r", " ", "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002",
    "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029",
    "\u202F", "\u205F", "\u3000"};

// Strips whole characters from both ends until a full pass over the table removes nothing. For
// U+00A0 followed by a space, the space is tried before U+00A0, so it goes only in the second
// pass. The result is a view into the caller's bytes, empty if they were all white space.
std::string_view trim_white_space(std::string_view s) {
  for (bool again = true; again && !s.empty();) {
    again = false;
    for (auto ws : kWhiteSpace) {
      if (s.starts_with(ws)) s.remove_prefix(ws.size()), again = true;
      if (s.ends_with(ws)) s.remove_suffix(ws.size()), again = true;
    }
  }
  return s;
}

std::optional<std::string> kernel_host_name() {
  char buf[256] = {};
  // The call is offered one byte less than the buffer, so the zeroed last byte ends even a name
  // that fills it.
  if (gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  return std::string(buf);
}

}  // namespace

std::string os_device_name(const core_session::EnvLookup& env, const HostNameLookup& host_name) {
  auto usable = [](const std::optional<std::string>& v) -> std::optional<std::string> {
    // Validity comes first because trimming compares bytes, which line up with whole characters
    // only in valid UTF-8.
    if (!v || !text::valid_utf8(*v)) return std::nullopt;
    auto t = trim_white_space(*v);
    if (t.empty()) return std::nullopt;
    return std::string(t);
  };
  for (const char* name : {"COMPUTERNAME", "HOSTNAME"})
    if (auto v = usable(env(name))) return *v;
  // The machine's own name: COMPUTERNAME has no Linux counterpart in the environment.
  if (auto v = usable(host_name())) return *v;
  return "Desktop";
}

std::string os_device_name() { return os_device_name(core_session::process_env, kernel_host_name); }

std::span<const CommandRow> identity_commands() {
  static const CommandRow rows[] = {
      {.name = "core_version", .sync = core_version},
      {.name = "get_device_id", .sync = get_device_id},
      {.name = "get_self_cert", .sync = get_self_cert},
      {.name = "has_account", .sync = has_account},
      {.name = "can_enroll", .sync = can_enroll},
      {.name = "get_os_device_name", .sync = get_os_device_name},
      {.name = "keystore_backend", .sync = keystore_backend},
      {.name = "tls_cert_fingerprint", .sync = tls_cert_fingerprint},
  };
  return rows;
}

}  // namespace pn::desktop::commands

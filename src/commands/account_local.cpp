// The account on this device alone: wiping it, discarding it while nothing
// would be lost, and renaming this device in its certificate.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "commands/account_bodies.hpp"
#include "commands/offload.hpp"
#include "domain/crypto/cert_body.hpp"
#include "domain/record/record.hpp"
#include "domain/record/stores.hpp"
#include "identity/cert/device_cert.hpp"
#include "obs/log/log.hpp"
#include "runtime/core_session/core_session.hpp"
#include "runtime/core_session/verbs/accounts.hpp"
#include "services/discovery/service.hpp"
#include "services/groups/group_store.hpp"

namespace pn::desktop::commands {

namespace {

constexpr std::string_view kLinkTarget = "pn::svc::account_link";
constexpr std::string_view kSharesFile = "shares.json";
constexpr std::size_t kCertNameMax = 63;

PnError not_discardable(std::string_view reason) {
  return PnError::invalid_argument(fmt::format("account is not discardable: {}", reason));
}

// The file's text; nothing when it does not exist, else the read error.
std::expected<std::optional<std::string>, std::string> read_text(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    if (ec) return std::unexpected(ec.message());
    return std::nullopt;
  }
  if (!std::filesystem::is_regular_file(path, ec)) return std::unexpected(std::string("not a regular file"));
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::string("cannot open"));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::unexpected(std::string("read failed"));
  return text.str();
}

// The server knows no such device or account (it never registered there),
// or none answers at all (an account begun offline is discarded as before).
bool nothing_to_tell(const ServerApiError& e) {
  return (e.kind == ServerApiError::Kind::AuthFailed && e.message == "unknown device") ||
         e.kind == ServerApiError::Kind::UnknownAccount || e.kind == ServerApiError::Kind::Transport;
}

// The first reason of the discard's list that holds, in its order.
Result<std::optional<std::string_view>> discard_refusal(CoreSession& core) {
  // From disk, not the memo: what the next open would find.
  LinkState link;
  auto text = read_text(core.data_dir() / kServerLinkFile);
  std::string why;
  if (!text) {
    why = text.error();
  } else if (*text) {
    auto parsed = record::read<LinkState>(**text);
    if (parsed)
      link = std::move(*parsed);
    else
      why = parsed.error().display();
  }
  // A copy the open set aside as damaged was the account's link as well:
  // what it held (a claimed e-mail, say) cannot be told any more.
  if (why.empty()) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(core.data_dir(), ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename().string().starts_with(std::string(kServerLinkFile) + ".corrupt")) {
        why = "a damaged copy was set aside as " + it->path().filename().string();
        break;
      }
    }
  }
  if (!why.empty()) {
    log::warn(kLinkTarget, {{"error", why}}, "discard refused: server_link.json could not be read");
    return std::optional<std::string_view>("unreadable saved account state");
  }
  // No saved link for this account (none at all, or one made since without
  // its account): a new account that never reached the server, or one
  // whose file is gone. What this session still holds of it, and the
  // server's word where one is set, tell them apart.
  if (link.account_id.empty() || link.account_id != core.identity_manager().account_id().value_or("")) {
    const LinkStatus held = core.account_server_service().status();
    if (!held.handles.empty() || held.primary) return std::optional<std::string_view>("a claimed email");
    if (!held.username.empty()) return std::optional<std::string_view>("a claimed username");
    if (core.account_server_service().link().base_url()) {
      const auto unknown = [](const ServerApiError& e) {
        log::warn(kLinkTarget, {{"error", e.display()}},
                  "discard refused: server_link.json is missing and the account server could not say what it holds");
        return std::optional<std::string_view>("unreadable saved account state");
      };
      auto roster = core.account().ask_roster();
      if (!roster && !nothing_to_tell(roster.error())) return unknown(roster.error());
      if (roster) {
        for (const auto& h : roster->handles) {
          if (h.kind == "email") return std::optional<std::string_view>("a claimed email");
          if (h.kind == "username" && !h.value.empty()) return std::optional<std::string_view>("a claimed username");
        }
        auto fields = core.account().ask_fields();
        if (!fields && !nothing_to_tell(fields.error())) return unknown(fields.error());
        // The account's own record of its addresses and name, synced there.
        if (fields) {
          auto named = [&](const char* name) {
            auto it = fields->find(name);
            if (it == fields->end() || !it->second.value.is_string()) return false;
            const std::string& v = it->second.value.get_ref<const std::string&>();
            return !v.empty() && v != "[]";
          };
          if (named("profile.emails")) return std::optional<std::string_view>("a claimed email");
          if (named("profile.username")) return std::optional<std::string_view>("a claimed username");
        }
        for (const auto& d : roster->devices)
          if (d.device_id != core.identity_manager().device_id().value_or(""))
            return std::optional<std::string_view>("another linked device");
      }
    }
  }

  auto self = core.identity_manager().device_id();
  if (!self) return fail(PnError::no_account());

  bool has_friend = false;
  bool has_contact = false;
  {
    auto store = core.contact_store.lock();
    for (const auto& [key, field] : store->fields) {
      if (!key.starts_with(kContactFieldPrefix)) continue;
      auto rec = contact_store::get(*store, std::string_view(key).substr(kContactFieldPrefix.size()));
      if (!rec) continue;
      has_contact = true;
      if (rec->level == ContactLevel::Friend) has_friend = true;
    }
  }

  if (!link.handles.empty() || link.primary) return std::optional<std::string_view>("a claimed email");
  if (!link.username.empty()) return std::optional<std::string_view>("a claimed username");

  auto roster = core.roster_service().store();
  if (!roster) return fail(roster.error());
  for (const auto& [device, entry] : (*roster)->snapshot().entries)
    if (device != *self) return std::optional<std::string_view>("another linked device");

  if (has_friend) return std::optional<std::string_view>("a saved friend");
  if (has_contact) return std::optional<std::string_view>("a saved contact");

  {
    auto groups = core.group_store().store().lock();
    for (const auto& [key, field] : groups->fields) {
      if (key.size() < kGroupFieldPrefix.size() || !key.starts_with(kGroupFieldPrefix)) continue;
      if (GroupRecord::from_value(std::string_view(key).substr(kGroupFieldPrefix.size()), field.value))
        return std::optional<std::string_view>("a saved group");
    }
  }

  // The share links as stored; an unreadable list holds none that could be lost.
  const auto now_ms = static_cast<std::uint64_t>(core.clock().unix_now_ms());
  if (auto shares = read_text(core.data_dir() / kSharesFile); shares && *shares) {
    if (auto store = record::read<ShareStore>(**shares)) {
      for (const auto& s : store->shares)
        if (s.expires_ms > now_ms) return std::optional<std::string_view>("a public share link");
    }
  }

  if (!core.transfer_history->records.lock()->empty())
    return std::optional<std::string_view>("a transfer in its history");
  return std::optional<std::string_view>();
}

// The name cut for the certificate at the last character boundary at or below 63 bytes.
std::string cert_name(const std::string& name) {
  if (name.size() <= kCertNameMax) return name;
  return name.substr(0, pn::text::floor_to_char_boundary(name, kCertNameMax));
}

Status rename_device(CoreSession& core, const std::string& device_id, const std::string& name) {
  IdentityManager& im = core.identity_manager();
  if (!im.has_identity()) return fail(PnError::no_account());
  auto own = im.device_id();
  if (!own) return fail(PnError::no_account());
  if (device_id != *own) return fail(PnError::unknown_device(device_id));
  if (name.empty()) return fail(PnError::invalid_argument("display name must not be empty"));

  SignedCertBody cert;
  {
    // Every writer of self_cert.bin holds this from its read to its replacement.
    auto writes = im.lock_writes();
    auto record = im.record();
    if (!record) return fail(PnError::no_account());
    auto body = CertBody::from_cbor(record->cert.body);
    if (!body) return fail(body.error());
    auto id = core.identity();
    if (!id) return fail(PnError::no_account());
    body->name = cert_name(name);
    cert = sign_device_cert(*body, id->account.seed.span());
    id.reset();
    if (auto w = SelfCert::write_file(im, cert); !w) return fail(w.error());
    record->cert = cert;
    im.set_record(std::move(*record));
  }
  if (auto roster = core.roster_service().store(); roster)
    (void)(*roster)->update_self(cert.body, cert.sig, core.clock().unix_now_ms());
  if (core.discovery) core.discovery->replace_advert_cert(cert);
  (void)core.account().publish_profile_change("device." + *own + ".display_name", name).value_or(false);
  core.roster_service().roster_changed();
  return {};
}

}  // namespace

asio::awaitable<Outcome> wipe_account(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(core, state->core());
  std::function<Status()> body =
      over_core(std::move(core), [](const CoreHandle& core) { return core->wipe_local_stores(); });
  co_return co_await run_offloaded_null(std::move(body));
}

asio::awaitable<Outcome> discard_unclaimed_account(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(core, state->core());
  std::function<Status()> body = over_core(std::move(core), [](const CoreHandle& core) -> Status {
    if (!core->identity_manager().has_identity()) return fail(PnError::no_account());
    auto refusal = discard_refusal(*core);
    if (!refusal) return fail(refusal.error());
    if (*refusal) return fail(not_discardable(**refusal));
    return core->wipe_local_stores();
  });
  co_return co_await run_offloaded_null(std::move(body));
}

asio::awaitable<Outcome> set_device_display_name(CommandCtx c) {
  PN_CO_TRY(state, core_state(c));
  PN_CO_TRY(device, c.args().required<std::string>("deviceId"));
  PN_CO_TRY(name, c.args().required<std::string>("name"));
  PN_CO_TRY(core, state->core());
  std::function<Status()> body =
      over_core(std::move(core), [device, name](const CoreHandle& core) { return rename_device(*core, device, name); });
  co_return co_await run_offloaded_null(std::move(body));
}

}  // namespace pn::desktop::commands

#include "services/account_link/server_heal.hpp"

#include <algorithm>
#include <array>

#include "domain/crypto/encoding.hpp"
#include "obs/log/log.hpp"
#include "platform/net_cost/registry.hpp"

namespace pn {

namespace asio = boost::asio;
using K = ServerApiError::Kind;

namespace {
constexpr std::string_view kHealTarget = "pn::svc::account_link";

// The server's own code strings, by the class a failure with them gets.
constexpr std::array<std::string_view, 5> kHealCodes = {"auth_failed", "bad_signature", "not_registered",
                                                         "stale_version", "upload_stalled"};
constexpr std::array<std::string_view, 19> kBackoffCodes = {
    "capacity_limited", "closed", "internal", "internal_error", "item_not_ready", "mailbox_unavailable", "offer_quota",
    "otp_attempts_exceeded", "ping_failed", "push_unavailable", "quota_bandwidth", "rate_limited", "share_not_ready",
    "share_unavailable", "slow_consumer", "too_many_conns", "too_many_uploads", "turn_unavailable", "write_failed"};
constexpr std::array<std::string_view, 33> kTerminalCodes = {
    "account_deleted", "account_mismatch", "account_suspended", "already_finalized", "already_registered",
    "bad_frame", "bad_request", "bad_ttl", "blob_out_of_range", "blob_size_mismatch", "block_out_of_range",
    "block_size_mismatch", "device_conflict", "friend_request_limit", "group_limit", "guest_relay_limit",
    "invalid_plan", "last_verified_email", "length_required", "no_primary_email", "not_group_owner", "otp_required",
    "plan_in_use", "range_not_satisfiable", "replaced", "sender_quota_bandwidth", "sync_field_limit",
    "sync_field_not_sealed", "too_large", "too_many_errors", "unauthorized", "unknown_plan",
    "unsupported_media_type"};

template <std::size_t N>
bool among(const std::array<std::string_view, N>& codes, std::string_view code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

}  // namespace

namespace server_heal {

std::string_view class_name(HealClass c) {
  switch (c) {
    case HealClass::Heal: return "Heal";
    case HealClass::Backoff: return "Backoff";
    case HealClass::Terminal: return "Terminal";
  }
  return "Terminal";
}

HealClass error_class(const ServerApiError& err) {
  switch (err.kind) {
    case K::AuthFailed:
    case K::ClockSkew:
    case K::EscrowStaleVersion: return HealClass::Heal;
    case K::Transport:
    case K::RateLimited:
    case K::QuotaBandwidth:
    case K::ItemNotReady:
    case K::OfferQuota: return HealClass::Backoff;
    case K::Server: break;
    default: return HealClass::Terminal;
  }
  const std::string_view code = err.server_code;
  if (among(kHealCodes, code)) return HealClass::Heal;
  if (among(kBackoffCodes, code)) return HealClass::Backoff;
  if (among(kTerminalCodes, code)) return HealClass::Terminal;
  const auto s = err.http_status;
  return (s == 408 || s == 429 || (s >= 500 && s <= 599)) ? HealClass::Backoff : HealClass::Terminal;
}

bool is_unknown_device(const ServerApiError& err) {
  return err.kind == K::AuthFailed && err.message == "unknown device";
}

std::optional<ServerApiError> fail_fast_offline() {
  if (platform::net_cost::current_cost() != platform::net_cost::NetworkCost::Offline) return std::nullopt;
  log::debug(kHealTarget, "server verb skipped: {}", kOfflineText);
  return ServerApiError::of(K::Transport, std::string(kOfflineText));
}

}  // namespace server_heal

HealingServerApi::HealingServerApi(server_api::HttpServerApi inner, std::optional<account_link::ServerAuth> auth,
                                   server_heal::HealCells cells)
    : inner_(std::move(inner)), auth_(std::move(auth)), cells_(std::move(cells)) {}

std::uint64_t HealingServerApi::now_s() const {
  const std::int64_t ms = cells_.clock ? cells_.clock->unix_now_ms() : system_clock()->unix_now_ms();
  return ms > 0 ? static_cast<std::uint64_t>(ms / 1000) : 0;
}

void HealingServerApi::note_success() { cells_.last_contact->store(now_s()); }

void HealingServerApi::note_error(const ServerApiError& err) {
  if (err.kind != K::DeviceRevoked || !cells_.revocation) return;
  // The account this client signs for: a rotation may have moved the device since.
  std::string account_id;
  if (auth_)
    account_id = encoding::to_hex(crypto::sha256(crypto::ed25519_from_seed(auth_->account_seed.span()).public_key));
  cells_.revocation->park(account_id);
}

void HealingServerApi::log_failure(std::string_view verb, server_heal::HealClass c, const ServerApiError& err) {
  log::debug(kHealTarget, {{"verb", std::string(verb)}}, "server verb failed ({}): {}", server_heal::class_name(c),
             err.display());
}

asio::awaitable<bool> HealingServerApi::reregister_device() {
  if (!auth_) co_return false;
  if (cells_.revocation && cells_.revocation->parked()) co_return false;
  const std::uint64_t now = now_s();
  std::uint64_t seen = cells_.heal_gate->load();
  // Signed, so a wall clock that went back also keeps the gate shut.
  if (static_cast<std::int64_t>(now - seen) < server_heal::kHealGateS) co_return false;
  if (!cells_.heal_gate->compare_exchange_strong(seen, now)) co_return false;

  auto registered = co_await account_link::register_with_server(account_link::http_calls(inner_), *auth_, LinkState{});
  if (!registered) {
    log::warn(kHealTarget, "self-heal re-register failed: {}", account_link::link_error_text(registered.error()));
    co_return false;
  }
  log::info(kHealTarget, "self-heal re-registered device on server");
  co_return true;
}

// ---- the operations ------------------------------------------------------------------

HealingServerApi::Answer<std::string> HealingServerApi::create_account(std::string account_pubkey_b64) {
  if (auto offline = server_heal::fail_fast_offline()) co_return std::unexpected(std::move(*offline));
  co_return co_await server_api::ops::create_account(inner_, std::move(account_pubkey_b64));
}

HealingServerApi::Answer<std::uint64_t> HealingServerApi::register_device(std::string account_id,
                                                                          server_contract::DeviceCert cert) {
  if (auto offline = server_heal::fail_fast_offline()) co_return std::unexpected(std::move(*offline));
  auto out = co_await server_api::ops::register_device(inner_, std::move(account_id), std::move(cert));
  record_outcome(out);
  co_return out;
}

}  // namespace pn

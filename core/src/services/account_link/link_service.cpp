#include "services/account_link/link_service.hpp"

#include "domain/crypto/encoding.hpp"
#include "wires/server_api/paths.hpp"

namespace pn::account_link::service {

namespace {

using nlohmann::ordered_json;

constexpr std::string_view kResolvePath = "/api/v1/directory/resolve";

std::string canonical(const ordered_json& value) {
  std::string out;
  server_contract::canonical_json(value, out);
  return out;
}

std::string account_path(std::string_view pattern, std::string_view account_id) {
  auto p = server_api::fill_path(pattern, {account_id});
  return p ? *p : std::string();
}

}  // namespace

std::string account_id_of(const crypto::PublicKey32& account_public_key) {
  return encoding::to_hex(crypto::sha256(account_public_key));
}

std::string handle_purpose_message(std::string_view account_id, std::string_view handle, std::string_view purpose) {
  return canonical({{"account_id", account_id}, {"handle", handle}, {"purpose", purpose}, {"v", 1}});
}

std::string set_primary_message(std::string_view account_id, std::string_view handle, std::int64_t ts) {
  return canonical({{"account_id", account_id}, {"handle", handle}, {"purpose", "set_primary"}, {"ts", ts}, {"v", 2}});
}

std::string resolve_message(std::string_view account_id, std::string_view handle, std::int64_t ts) {
  return canonical({{"account_id", account_id},
                    {"body_sha256", ""},
                    {"method", "GET"},
                    {"path", kResolvePath},
                    {"query", {{"handle", handle}}},
                    {"ts", ts},
                    {"v", 2}});
}

std::string usage_path(std::string_view account_id) { return account_path("/api/v1/accounts/{}/usage", account_id); }
std::string delete_path(std::string_view account_id) { return account_path("/api/v1/accounts/{}/delete", account_id); }

std::string sign(std::string_view message, Seed seed) {
  return server_contract::sign_base64(crypto::as_bytes(message), seed);
}

server_api::SignedHeaders resolve_headers(std::string_view account_id, std::string sender, std::string_view handle,
                                          std::int64_t ts, Seed seed) {
  return {std::move(sender), sign(resolve_message(account_id, handle, ts), seed), ts};
}

server_api::SignedHeaders usage_headers(std::string_view account_id, std::string sender, std::int64_t ts, Seed seed) {
  const std::string message = server_contract::request_signing_message(account_id, "", "GET", usage_path(account_id), ts);
  return {std::move(sender), sign(message, seed), ts};
}

nlohmann::json delete_account_body(std::string_view account_id, std::string code, std::string device_id,
                                   std::int64_t ts, Seed seed) {
  nlohmann::json body{{"code", std::move(code)}, {"device_id", std::move(device_id)}, {"ts", ts}};
  const std::string digest = crypto::contract_digest_hex(ordered_json(body));
  const std::string message =
      server_contract::request_signing_message(account_id, digest, "POST", delete_path(account_id), ts);
  body["sig"] = sign(message, seed);
  return body;
}

server_contract::Revocation revocation(std::string account_id, std::string device_id, std::int64_t revoked_at,
                                       std::int64_t roster_version, Seed seed) {
  server_contract::Revocation r;
  r.payload.account_id = std::move(account_id);
  r.payload.device_id = std::move(device_id);
  r.payload.revoked_at = revoked_at;
  r.payload.roster_version = roster_version;
  r.payload.v = 1;
  r.sig = sign(server_contract::revocation_payload_bytes(r.payload), seed);
  return r;
}

}  // namespace pn::account_link::service

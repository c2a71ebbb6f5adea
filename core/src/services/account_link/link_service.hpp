#pragma once
// The account's own requests to the account server: the handle codes and
// changes, the account deletion and usage, the directory lookup and the
// signed revocation of a device. Each builds the statement it signs and
// awaits one operation of whichever server client the caller holds.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "domain/crypto/primitives.hpp"
#include "domain/crypto/server_contract.hpp"
#include "domain/pn_error.hpp"
#include "services/account_link/link_error.hpp"
#include "wires/server_api/http.hpp"
#include "wires/server_api/ops_directory.hpp"
#include "wires/server_api/ops_push_recovery.hpp"

namespace pn::account_link::service {

// The account key a pending call holds; its seed is zeroed with the call.
struct AccountKey {
  crypto::PublicKey32 public_key{};
  crypto::SecretKey32 seed;
};
// This device's id and seed, for the requests it signs as itself.
struct DeviceKey {
  std::string device_id;
  crypto::SecretKey32 seed;
};

inline constexpr std::string_view kPurposeVerify = "verify";
inline constexpr std::string_view kPurposeRemoveHandle = "remove_handle";
inline constexpr std::string_view kPurposeChangePrimary = "change_primary";
inline constexpr std::string_view kPurposeDeleteAccount = "delete_account";

using Seed = std::span<const std::uint8_t, 32>;

std::string account_id_of(const crypto::PublicKey32& account_public_key);

// {account_id, handle, purpose, v: 1}
std::string handle_purpose_message(std::string_view account_id, std::string_view handle, std::string_view purpose);
// {account_id, handle, purpose: "set_primary", ts, v: 2}
std::string set_primary_message(std::string_view account_id, std::string_view handle, std::int64_t ts);
// The version-2 GET statement over the directory path and {handle}.
std::string resolve_message(std::string_view account_id, std::string_view handle, std::int64_t ts);
// "/api/v1/accounts/{account_id}/usage" and ".../delete"; empty when the id cannot be a path segment.
std::string usage_path(std::string_view account_id);
std::string delete_path(std::string_view account_id);

std::string sign(std::string_view message, Seed seed);

// The headers of the signed lookup and of the usage read, under `sender`.
server_api::SignedHeaders resolve_headers(std::string_view account_id, std::string sender, std::string_view handle,
                                          std::int64_t ts, Seed seed);
server_api::SignedHeaders usage_headers(std::string_view account_id, std::string sender, std::int64_t ts, Seed seed);
// {code, device_id, ts, sig}: sig over the version-1 POST statement whose
// body digest is that of the body without sig.
nlohmann::json delete_account_body(std::string_view account_id, std::string code, std::string device_id,
                                   std::int64_t ts, Seed seed);
server_contract::Revocation revocation(std::string account_id, std::string device_id, std::int64_t revoked_at,
                                       std::int64_t roster_version, Seed seed);

template <class T>
using Outcome = boost::asio::awaitable<std::expected<T, LinkError>>;

namespace detail {
template <class T, class R>
std::expected<T, LinkError> lift(R got) {
  if (!got) return std::unexpected(LinkError{std::move(got.error())});
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*got);
}
}  // namespace detail

// The client is taken by value and the key copied: both live in the pending call.
template <class Client>
Outcome<void> request_handle_otp(Client client, AccountKey, std::string handle) {
  auto call = client.request_handle_otp(std::move(handle));
  co_return detail::lift<void>(co_await std::move(call));
}

template <class Client>
Outcome<std::string> verify_handle(Client client, AccountKey key, std::string handle, std::string code) {
  const std::string aid = account_id_of(key.public_key);
  std::string sig = sign(handle_purpose_message(aid, handle, kPurposeVerify), key.seed);
  auto call = client.verify_handle_otp(handle, std::move(code), aid, std::move(sig));
  auto got = detail::lift<void>(co_await std::move(call));
  if (!got) co_return std::unexpected(std::move(got.error()));
  co_return handle;
}

template <class Client>
Outcome<std::string> set_primary_handle(Client client, AccountKey key, std::string handle, std::string code,
                                        std::int64_t now_s) {
  const std::string aid = account_id_of(key.public_key);
  std::string sig = sign(set_primary_message(aid, handle, now_s), key.seed);
  auto call = client.set_primary_handle(handle, aid, std::move(code), std::move(sig), now_s);
  auto got = detail::lift<void>(co_await std::move(call));
  if (!got) co_return std::unexpected(std::move(got.error()));
  co_return handle;
}

template <class Client>
Outcome<void> request_change_primary_otp(Client client, AccountKey key, std::string handle) {
  const std::string aid = account_id_of(key.public_key);
  std::string sig = sign(handle_purpose_message(aid, handle, kPurposeChangePrimary), key.seed);
  auto call = client.request_change_primary_otp(std::move(handle), aid, std::move(sig));
  co_return detail::lift<void>(co_await std::move(call));
}

template <class Client>
Outcome<void> request_remove_handle_otp(Client client, AccountKey key, std::string handle) {
  const std::string aid = account_id_of(key.public_key);
  std::string sig = sign(handle_purpose_message(aid, handle, kPurposeRemoveHandle), key.seed);
  auto call = client.request_remove_handle_otp(std::move(handle), aid, std::move(sig));
  co_return detail::lift<void>(co_await std::move(call));
}

template <class Client>
Outcome<std::string> remove_handle(Client client, AccountKey key, std::string handle, std::string code) {
  const std::string aid = account_id_of(key.public_key);
  std::string sig = sign(handle_purpose_message(aid, handle, kPurposeRemoveHandle), key.seed);
  auto call = client.remove_handle(handle, std::move(code), aid, std::move(sig));
  auto got = detail::lift<void>(co_await std::move(call));
  if (!got) co_return std::unexpected(std::move(got.error()));
  co_return handle;
}

template <class Client>
Outcome<void> request_delete_account_otp(Client client, AccountKey key, std::string handle) {
  const std::string aid = account_id_of(key.public_key);
  std::string sig = sign(handle_purpose_message(aid, handle, kPurposeDeleteAccount), key.seed);
  auto call = client.request_delete_account_otp(std::move(handle), aid, std::move(sig));
  co_return detail::lift<void>(co_await std::move(call));
}

template <class Client>
Outcome<server_api::DeletionReceipt> delete_account(Client client, crypto::PublicKey32 account_public_key,
                                                    DeviceKey device, std::string code, std::int64_t now_s) {
  const std::string aid = account_id_of(account_public_key);
  nlohmann::json body = delete_account_body(aid, std::move(code), device.device_id, now_s, device.seed);
  auto call = client.delete_account(aid, std::move(body));
  co_return detail::lift<server_api::DeletionReceipt>(co_await std::move(call));
}

// An answer for another account is the mismatch error.
template <class Client>
Outcome<server_api::AccountUsage> account_usage(Client client, crypto::PublicKey32 account_public_key,
                                                DeviceKey device, std::int64_t now_s) {
  const std::string aid = account_id_of(account_public_key);
  server_api::SignedHeaders headers = usage_headers(aid, device.device_id, now_s, device.seed);
  auto call = client.account_usage(aid, std::move(headers));
  auto got = detail::lift<server_api::AccountUsage>(co_await std::move(call));
  if (got && got->account_id != aid)
    co_return std::unexpected(LinkError{LinkError::AccountMismatch{got->account_id, aid}});
  co_return got;
}

// The account id the directory holds for the handle.
template <class Client>
boost::asio::awaitable<Result<std::string>> resolve_handle(Client client, crypto::PublicKey32 account_public_key,
                                                           DeviceKey device, std::string handle, std::int64_t now_s) {
  const std::string aid = account_id_of(account_public_key);
  server_api::SignedHeaders headers = resolve_headers(aid, device.device_id, handle, now_s, device.seed);
  auto call = client.resolve_handle(std::move(handle), std::move(headers));
  auto got = co_await std::move(call);
  if (!got) co_return std::unexpected(to_pn_error(LinkError{std::move(got.error())}));
  co_return std::move(*got);
}

// The roster version the server answers with.
template <class Client>
Outcome<std::uint64_t> send_signed_payload(Client client, AccountKey key, std::string device_id,
                                           std::int64_t roster_version, std::int64_t now_s) {
  server_contract::Revocation r = revocation(account_id_of(key.public_key), std::move(device_id), now_s,
                                             roster_version, key.seed);
  std::string aid = r.payload.account_id;
  std::string did = r.payload.device_id;
  auto call = client.revoke_device(std::move(aid), std::move(did), std::move(r));
  co_return detail::lift<std::uint64_t>(co_await std::move(call));
}

}  // namespace pn::account_link::service

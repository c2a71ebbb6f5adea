#pragma once
// The account's user name: claimed at the account server under the account
// key. The server's directory, not this device, decides what a valid and
// free name is; this side only lower-cases and signs.

#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "services/account_link/link_service.hpp"

namespace pn::friends {

inline constexpr std::string_view kPurposeClaimUsername = "claim_username";

// Full Unicode lower-casing (not ASCII only), nothing trimmed or checked.
std::string lower_username(std::string_view name);

// {account_id, handle, purpose: "claim_username", v: 1}, signed under the
// account seed, standard base64.
std::string claim_signature(std::string_view account_id, std::string_view handle,
                            account_link::service::Seed seed);

// Claims the lower-cased name; answers that name. The seed copy is wiped
// as soon as the claim is signed.
template <class Client>
boost::asio::awaitable<std::expected<std::string, ServerApiError>> claim_username(
    Client client, account_link::service::AccountKey key, std::string name) {
  std::string handle = lower_username(name);
  const std::string aid = account_link::service::account_id_of(key.public_key);
  std::string sig = claim_signature(aid, handle, key.seed);
  key.seed = crypto::SecretKey32{};
  auto call = client.claim_username(handle, aid, std::move(sig));
  auto got = co_await std::move(call);
  if (!got) co_return std::unexpected(std::move(got.error()));
  co_return handle;
}

}  // namespace pn::friends

#include "services/account_link/registration.hpp"

#include <fmt/format.h>

#include "domain/crypto/encoding.hpp"
#include "wires/server_api/ops_account.hpp"

namespace pn::account_link {

namespace asio = boost::asio;

RegistrationCalls http_calls(server_api::HttpServerApi api) {
  RegistrationCalls c;
  c.create_account = [api](std::string pub) { return server_api::ops::create_account(api, std::move(pub)); };
  c.register_device = [api](std::string aid, server_contract::DeviceCert cert) {
    return server_api::ops::register_device(api, std::move(aid), std::move(cert));
  };
  return c;
}

server_contract::DeviceCert signed_device_cert(const ServerAuth& auth) {
  const auto account = crypto::ed25519_from_seed(auth.account_seed.span());
  server_contract::DeviceCert cert;
  cert.payload.account_id = encoding::to_hex(crypto::sha256(account.public_key));
  cert.payload.device_id = encoding::to_hex(crypto::sha256(auth.device_pub));
  cert.payload.device_pubkey = encoding::base64_encode(auth.device_pub);
  cert.payload.enrolled_at = auth.enrolled_at_s;
  cert.payload.name = auth.device_name;
  cert.payload.type = auth.device_type;
  cert.payload.v = 1;
  const std::string text = server_contract::cert_payload_bytes(cert.payload);
  cert.sig = server_contract::sign_base64(crypto::as_bytes(text), auth.account_seed.span());
  return cert;
}

asio::awaitable<std::expected<LinkState, LinkError>> register_with_server(RegistrationCalls calls, ServerAuth auth,
                                                                          LinkState previous) {
  const auto account = crypto::ed25519_from_seed(auth.account_seed.span());
  const std::string account_id = encoding::to_hex(crypto::sha256(account.public_key));
  auto created = co_await calls.create_account(encoding::base64_encode(account.public_key));
  if (!created) co_return std::unexpected(LinkError{std::move(created.error())});
  // A server that maps the key to another account gets nothing registered.
  if (*created != account_id)
    co_return std::unexpected(LinkError{LinkError::AccountMismatch{std::move(*created), account_id}});

  server_contract::DeviceCert cert = signed_device_cert(auth);
  auto version = co_await calls.register_device(account_id, std::move(cert));
  if (!version) co_return std::unexpected(LinkError{std::move(version.error())});

  LinkState next;
  next.registered = true;
  next.account_id = account_id;
  next.roster_version = static_cast<std::int64_t>(*version);
  next.revoked = false;
  if (previous.account_id.empty() || previous.account_id == account_id) {
    next.handles = std::move(previous.handles);
    next.primary = std::move(previous.primary);
    next.username = std::move(previous.username);
    next.avatar = std::move(previous.avatar);
    next.profile = std::move(previous.profile);
    next.revoked_device_ids = std::move(previous.revoked_device_ids);
  }
  co_return next;
}

std::string link_error_text(const LinkError& err) {
  if (const auto* server = std::get_if<ServerApiError>(&err.what)) return server->display();
  if (const auto* m = std::get_if<LinkError::AccountMismatch>(&err.what))
    return fmt::format("server returned account id {}, expected {}", m->returned, m->expected);
  return "profile-sync rejected: sender is not a same-account roster member";
}

}  // namespace pn::account_link

#pragma once
// The device registration with the account server: create the account if
// the server does not hold it yet, check that the server agrees on its id,
// sign this device's certificate payload with the account key and register
// it. The page's registration and the self-heal run the same flow.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "domain/crypto/primitives.hpp"
#include "domain/crypto/server_contract.hpp"
#include "services/account_link/link_error.hpp"
#include "services/account_link/link_state.hpp"
#include "wires/server_api/http.hpp"

namespace pn::account_link {

// What re-registering this device takes.
struct ServerAuth {
  std::string device_name;
  std::string device_type;
  crypto::SecretKey32 account_seed;
  crypto::PublicKey32 device_pub{};
  std::int64_t enrolled_at_s = 0;  // whole seconds, rounded down
};

// The two operations the flow calls, on whichever client the caller holds.
struct RegistrationCalls {
  std::function<boost::asio::awaitable<server_api::ServerResult<std::string>>(std::string)> create_account;
  std::function<boost::asio::awaitable<server_api::ServerResult<std::uint64_t>>(std::string,
                                                                               server_contract::DeviceCert)>
      register_device;
};
RegistrationCalls http_calls(server_api::HttpServerApi api);

// The signed certificate of this device under the account.
server_contract::DeviceCert signed_device_cert(const ServerAuth& auth);

// The new link record: registered, this account, the server's roster
// version; handles, primary, username, avatar, profile and revoked ids kept
// from `previous` when it was for no account or this one.
boost::asio::awaitable<std::expected<LinkState, LinkError>> register_with_server(RegistrationCalls calls,
                                                                                  ServerAuth auth,
                                                                                  LinkState previous);

// "server returned account id {}, expected {}", or the server error's text.
std::string link_error_text(const LinkError& err);

}  // namespace pn::account_link

#pragma once
// The account's device roster as the account server serves it, kept only
// where each certificate and revocation verifies under the account key, and
// the link's username, handles and primary taken from its handle records.

#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/crypto/primitives.hpp"
#include "domain/crypto/secret.hpp"
#include "services/account_link/link_state.hpp"
#include "wires/server_api/http.hpp"
#include "wires/server_api/ops_account.hpp"

namespace pn::account_link {

using RosterGet = std::function<boost::asio::awaitable<server_api::ServerResult<server_api::Roster>>(
    std::string account_id, server_api::SignedHeaders)>;

// Signed by the device key over GET of the roster path; entries that do not
// verify are dropped without a log, the rest kept in the server's order.
boost::asio::awaitable<server_api::ServerResult<server_api::Roster>> fetch_verified_roster(
    RosterGet get, crypto::PublicKey32 account_pub, std::string device_id, crypto::SecretKey32 signing_seed,
    std::int64_t now_s);

// The first "username" record (unless empty), every "email" record (when there is
// one) and the first primary "email" record; other kinds ignored.
void apply_roster_handles(LinkState& link, const std::vector<server_api::RosterHandleDto>& handles);

}  // namespace pn::account_link

#pragma once
// The account server as the account, recovery and friend commands and the
// tools reach it: the self-healing client, the link and the registration;
// what the session hands out instead of the service.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "domain/pn_error.hpp"
#include "services/account_link/link_state.hpp"
#include "services/account_link/registration.hpp"
#include "services/account_link/server_base.hpp"
#include "services/recovery/escrow.hpp"
#include "session/account_server/server_clients.hpp"
#include "services/account_link/link_book.hpp"

namespace pn::account_server {

class AccountServerVerbs : public ServerClients {
 public:
  virtual account_link::LinkBook& link() const = 0;
  // The link's status, parked while the guard is (its write to the link file
  // may still be under way, or have failed): a request refused as revoked is
  // never followed by a status that says this device is still linked.
  virtual LinkStatus status() = 0;
  // The credentials a re-registration takes: none without an identity and a
  // readable certificate.
  virtual std::optional<account_link::ServerAuth> server_auth() = 0;
  // This device's registration: CertInvalid kDeviceRevokedText while the link
  // is parked, before any request; else the flow through a fresh client, the
  // new link saved. The caller keeps the service while it runs.
  virtual boost::asio::awaitable<Result<LinkState>> register_device() = 0;
  // The escrow upload over this service.
  virtual std::shared_ptr<recovery::EscrowServer> escrow_server() = 0;
};

// The account server as the account services take it: the verbs, and the
// park a roster that lists this device's revocation makes.
class AccountServerLink : public AccountServerVerbs {
 public:
  // An answer showed this device revoked from the account `account_id`:
  // parked as a refused request parks.
  virtual void park(const std::string& account_id) = 0;
};

}  // namespace pn::account_server

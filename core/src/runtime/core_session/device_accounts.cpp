// Identity copies, and the account rotation of a removal.
#include "domain/crypto/encoding.hpp"
#include "runtime/core_session/core_session.hpp"
#include "session/account/account_service.hpp"
#include "session/account_change/account_change_service.hpp"
#include "session/account_move/account_move_service.hpp"
#include "session/discovery/device_discovery.hpp"
#include "session/peers/peers_service.hpp"
#include "session/receive_drivers/receive_drivers.hpp"
#include "session/signal/signal_service.hpp"
#include "session/wiring/removal_host.hpp"

namespace pn {

std::optional<AccountIdentity> CoreSession::identity() {
  auto id = keystore().account_identity();
  if (!id) return std::nullopt;
  return std::move(*id);
}

std::optional<IdentityIds> CoreSession::identity_ids() {
  auto id = identity();
  if (!id) return std::nullopt;
  return IdentityIds{key_id_hex(id->account.public_key), key_id_hex(id->device_pub), id->device_seed};
}

Result<std::string> CoreSession::rotate_account_identity(const device_removal::RemovalRequest& request) {
  auto host = account::make_removal_host({.clock = clock_,
                                          .receive = receive_drivers_,
                                          .roster = roster_,
                                          .account = account_,
                                          .server = account_server_,
                                          .moves = account_move_,
                                          .seed_epoch = seed_epoch_,
                                          .changes = account_change_});
  // The install starts the account-change restart (discovery, registration).
  auto account = device_removal::rotate_account_identity(*identity_, roster_->cache(), host, request);
  // The running receiver presents the key there is now, also after a
  // rotation that failed part way.
  receive_drivers_->refresh_accept_identity();
  return account;
}

}  // namespace pn

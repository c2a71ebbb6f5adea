// Identity copies, and the verbs that ask who a device is, which the peers
// service answers.
#include "domain/crypto/encoding.hpp"
#include "runtime/core_session/core_session.hpp"
#include "session/account/account_service.hpp"
#include "session/account/removal_host.hpp"
#include "session/account_change/account_change_service.hpp"
#include "session/discovery/device_discovery.hpp"
#include "session/peers/peers_service.hpp"
#include "session/receive_drivers/receive_drivers.hpp"
#include "session/signal/signal_service.hpp"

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

// ---- who a device is: the peers service's ----------------------------------------

std::optional<std::string> CoreSession::account_of_device(const std::string& device_id) {
  return peers_->account_of_device(device_id);
}

AccountRelation CoreSession::account_relation(const std::string& account_id) {
  return peers_->account_relation(account_id);
}

PnError CoreSession::unpaired_peer_error(const std::string& device_id) {
  return peers_->unpaired_peer_error(device_id);
}

std::optional<boost::asio::ip::tcp::endpoint> CoreSession::lan_data_addr(const std::string& device_id) {
  return peers_->lan_data_addr(device_id);
}

Status CoreSession::check_same_account_device(const std::string& device_id) {
  return peers_->check_own_device(device_id);
}

std::vector<std::string> CoreSession::sibling_device_ids() { return peers_->sibling_device_ids(); }

Result<std::string> CoreSession::rotate_account_identity(const device_removal::RemovalRequest& request) {
  auto host = account::make_removal_host({.unified = unified_devices(),
                                          .relations = peers_,
                                          .addresses = peers_,
                                          .signal = signal_,
                                          .ble = ble_control,
                                          .receive = receive_drivers_,
                                          .roster = roster_,
                                          .delivery = neighbours_.account_services,
                                          .account = account_,
                                          .changes = account_change_});
  // The install starts the account-change restart (discovery, registration).
  auto account = device_removal::rotate_account_identity(*identity_, roster_->cache(), host, request);
  // The running receiver presents the key there is now, also after a
  // rotation that failed part way.
  receive_drivers_->refresh_accept_identity();
  return account;
}

}  // namespace pn

// Identity copies, the account a device belongs to, the error for a peer the
// pairing layer cannot use, and a related device's fresh LAN address.
#include "domain/crypto/encoding.hpp"
#include "runtime/core_session/core_session.hpp"
#include "session/lan_book/lan_book.hpp"

namespace pn {

namespace {
// The data plane's port: where a device's LAN address book entry leads for files.
constexpr std::uint16_t kLanDataPort = 53317;
}  // namespace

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

std::optional<std::string> CoreSession::account_of_device(const std::string& device_id) {
  if (device_id.empty()) return std::nullopt;
  std::optional<std::string> account;
  if (check_same_account_device(device_id)) {
    auto ids = identity_ids();
    if (!ids) return std::nullopt;
    account = ids->account_id;
  }
  if (!account) {
    auto f = friend_device_ids.lock();
    for (const auto& [friend_account, devices] : *f) {
      for (const auto& d : devices) {
        if (d.first == device_id) {
          account = friend_account;
          break;
        }
      }
      if (account) break;
    }
  }
  if (!account) {
    auto p = proven_device_accounts.lock();
    if (auto it = p->map.find(device_id); it != p->map.end()) account = it->second;
  }
  if (!account) return std::nullopt;
  if (contact_store::is_blocked(*contact_store.lock(), *account)) return std::nullopt;
  return account;
}

AccountRelation CoreSession::account_relation(const std::string& account_id) {
  if (account_id.empty()) return {};
  if (auto ids = identity_ids(); ids && ids->account_id == account_id) return {AccountRelation::Kind::OwnAccount, {}};
  if (auto c = contact_store::get(*contact_store.lock(), account_id))
    return {AccountRelation::Kind::Contact, std::move(*c)};
  return {};
}

PnError CoreSession::unpaired_peer_error(const std::string& device_id) {
  if (pairing->is_unpair_guarded(device_id))
    return PnError::protocol("pairing with this device is no longer valid — pair again");
  return PnError::unknown_device(device_id);
}

std::optional<CoreSession::PeerClass> CoreSession::classify_peer_device(const std::string& device_id) {
  if (pairing->record_for_peer(device_id)) return PeerClass::Paired;
  if (check_same_account_device(device_id)) return PeerClass::SameAccount;
  auto f = friend_device_ids.lock();
  for (const auto& [account, devices] : *f) {
    for (const auto& d : devices) {
      if (d.first == device_id) return PeerClass::Friend;
    }
  }
  return std::nullopt;
}

std::optional<boost::asio::ip::tcp::endpoint> CoreSession::lan_data_addr(const std::string& device_id) {
  return lan_book().fresh_endpoint(device_id, kLanDataPort);
}

}  // namespace pn

#pragma once
// What the certificate exchanges of the BLE links read, from where it
// lives: this device's identities from the identity, its friends and their
// device lists from the peers service, the friend-dial match, the proven
// accounts and the runtime from the program (`BleContext`).

#include <memory>
#include <string>

#include "identity/manager.hpp"
#include "platform/clock/clock.hpp"
#include "session/ble/context.hpp"
#include "session/peers/peers.hpp"

namespace pn::ble_service {

// The friend account is a friend's and its device list names the device or
// is empty.
bool friend_lists_device(peers::Relations& relations, const std::string& friend_account, const std::string& device_id);

class CertLinkSources final : public CertLinkContext {
 public:
  // The identity is held weakly, as the wire holding this may outlive the program.
  CertLinkSources(std::weak_ptr<IdentityManager> identity, std::shared_ptr<peers::Relations> relations,
                  std::shared_ptr<BleContext> context, std::shared_ptr<Clock> clock)
      : identity_(std::move(identity)), relations_(std::move(relations)), context_(std::move(context)),
        clock_(std::move(clock)) {}

  Result<outbound::KexIdentity> kex_identity() override;
  std::optional<nearby::same_account_kex::LocalHelloIdentity> hello_identity() override;
  std::optional<std::string> own_account_id() override;
  std::vector<std::pair<std::string, crypto::PublicKey32>> friend_account_keys() override;
  bool friend_acl_names_this_device(const std::string& friend_account) override;
  Result<std::string> friend_dial_tag(const crypto::PublicKey32& friend_account_key) override;
  std::optional<wires::ble::FriendDialMatch> match_friend_tag(const std::string& tag) override;
  void prove_device_account(const std::string& device_id, const std::string& account_id) override;
  void spawn(boost::asio::awaitable<void> task) override;

 private:
  const std::weak_ptr<IdentityManager> identity_;
  const std::shared_ptr<peers::Relations> relations_;
  const std::shared_ptr<BleContext> context_;
  const std::shared_ptr<Clock> clock_;
};

}  // namespace pn::ble_service

#pragma once
// The heartbeat's context over what it reads: the LAN interface device
// discovery watches, the account's key from the key store, and the page's
// offer listener.

#include <memory>

#include "ports/transfer_offer_listener.hpp"
#include "session/signal/context.hpp"

namespace pn {
class IdentityManager;
}
namespace pn::lan_discovery {
class LocalAddrSource;
}

namespace pn::signal_service {

class HeartbeatSources final : public HeartbeatContext {
 public:
  HeartbeatSources(std::shared_ptr<lan_discovery::LocalAddrSource> lan, std::shared_ptr<IdentityManager> identity,
                   std::shared_ptr<OfferListenerSlot> offer_listener)
      : lan_(std::move(lan)), identity_(std::move(identity)), offer_listener_(std::move(offer_listener)) {}

  std::optional<boost::asio::ip::address_v4> lan_ipv4() override;
  // None while the key store holds no account.
  std::optional<crypto::SecretKey32> account_key_material() override;
  std::shared_ptr<TransferOfferListener> offer_listener() override { return *offer_listener_->lock(); }

 private:
  const std::shared_ptr<lan_discovery::LocalAddrSource> lan_;
  const std::shared_ptr<IdentityManager> identity_;
  const std::shared_ptr<OfferListenerSlot> offer_listener_;
};

}  // namespace pn::signal_service

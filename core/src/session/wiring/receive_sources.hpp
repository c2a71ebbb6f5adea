#pragma once
// The receive drivers' context over the parts it asks: the program that
// keeps the services up while an inbound session runs (held weakly, as
// nothing but an owner), the friends' proven device accounts and the page's
// offer listener, the nearby pairing service's identity, the offer sends and
// the seed-epoch exchange (over the drivers' accept slot, not the drivers),
// all built before the drivers. Once the exchange or the offer sends are
// gone, their calls do nothing or fail as after the close.

#include <memory>

#include "ports/transfer_offer_listener.hpp"
#include "session/receive_drivers/context.hpp"

namespace pn::friends {
struct FriendBooks;
}
namespace pn::offers {
class OfferSends;
}
namespace pn::seed_epoch {
class SeedEpochService;
}

namespace pn::receive_drivers {

struct ReceiveSourcesParts {
  std::weak_ptr<void> owner;
  std::shared_ptr<friends::FriendBooks> books;
  std::shared_ptr<OfferListenerSlot> page;
  std::shared_ptr<pairing::LocalIdentitySource> identity;
  std::weak_ptr<offers::OfferSends> offers;
  std::weak_ptr<seed_epoch::SeedEpochService> seed_epoch;
};

class ReceiveSources final : public ReceiveDriversContext {
 public:
  explicit ReceiveSources(ReceiveSourcesParts parts) : p_(std::move(parts)) {}

  std::shared_ptr<void> hold() override { return p_.owner.lock(); }
  boost::asio::awaitable<Status> answer_seed_epoch(ControlTransportHandle sealed, std::string peer,
                                                   control::SeedEpoch message,
                                                   std::optional<SignedCertBody> pending) override;
  void note_device_account(const std::string& device, const std::string& account) override;
  void history_changed() override;
  std::shared_ptr<pairing::LocalIdentitySource> pairing_identity() override;
  void offer_line(ControlMessage line, std::string peer) override;

 private:
  const ReceiveSourcesParts p_;
};

}  // namespace pn::receive_drivers

#pragma once
// Where the friends' settled-offer pushes and the heartbeat's listed offers
// reach the offer service. The offer service is built after the friends and
// the signalling client, whose services its sides call, so those two take
// this inlet at their construction and the open points it at the offer
// service once it is built; until then (and after the service is gone)
// nothing is taken.

#include <memory>

#include "domain/named_mutex.hpp"
#include "session/offers/offer_settle.hpp"

namespace pn::offers {

class OfferService;

class OfferInlet final : public OfferSettle, public OfferIntake {
 public:
  void attach(const std::shared_ptr<OfferService>& service);
  void dismiss_or_reprompt(const std::string& offer_id, const std::string& status) override;
  bool take_server_offer(std::string offer_id, std::string from_account, std::vector<std::uint8_t> blob,
                         std::int64_t total_size) override;
  // The offer service once attached and while it lives.
  std::shared_ptr<OfferService> service();

 private:
  Mutex<std::weak_ptr<OfferService>> service_{"offer inlet lock"};
};

}  // namespace pn::offers

#include "session/offers/offer_inlet.hpp"

#include "session/offers/offer_service.hpp"

namespace pn::offers {

void OfferInlet::attach(const std::shared_ptr<OfferService>& service) { *service_.lock() = service; }

std::shared_ptr<OfferService> OfferInlet::service() { return service_.lock()->lock(); }

void OfferInlet::dismiss_or_reprompt(const std::string& offer_id, const std::string& status) {
  if (auto s = service()) s->dismiss_or_reprompt(offer_id, status);
}

bool OfferInlet::take_server_offer(std::string offer_id, std::string from_account, std::vector<std::uint8_t> blob,
                                   std::int64_t total_size) {
  auto s = service();
  return s && s->take_server_offer(std::move(offer_id), std::move(from_account), std::move(blob), total_size);
}

}  // namespace pn::offers

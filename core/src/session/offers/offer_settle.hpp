#pragma once
// Where a settled offer goes: the signalling server says another device
// answered, cancelled or outlived it. The offer service fills it.

#include <string>

namespace pn {

class OfferSettle {
 public:
  virtual ~OfferSettle() = default;
  // `status` is "cancelled", "expired" or "settled".
  virtual void dismiss_or_reprompt(const std::string& offer_id, const std::string& status) = 0;
};

}  // namespace pn

#pragma once
// While a joiner searches, an enrollment offer of another device was seen.

#include <string>

namespace pn {

class EnrollOfferSeenListener {
 public:
  virtual ~EnrollOfferSeenListener() = default;
  virtual void on_offer_seen(std::string enroll_id, std::string device_address, std::string display_name) = 0;
};

}  // namespace pn

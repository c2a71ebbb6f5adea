#pragma once
// Where a settled offer goes: the signalling server says another device
// answered, cancelled or outlived it. And where the offers the heartbeat
// lists go. The offer service fills both.

#include <cstdint>
#include <string>
#include <vector>

namespace pn {

class OfferSettle {
 public:
  virtual ~OfferSettle() = default;
  // `status` is "cancelled", "expired" or "settled".
  virtual void dismiss_or_reprompt(const std::string& offer_id, const std::string& status) = 0;
};

class OfferIntake {
 public:
  virtual ~OfferIntake() = default;
  // An offer still waiting for this account; false when nothing takes it.
  virtual bool take_server_offer(std::string offer_id, std::string from_account, std::vector<std::uint8_t> blob,
                                 std::int64_t total_size) = 0;
};

}  // namespace pn

#pragma once
// The pairing records' addresses of a device, as nearby discovery and the
// LAN sighting intake read and write them: over the pairing service alone,
// so the open builds it before nearby discovery, which takes it, and the
// pairing verbs, built later over nearby discovery, share it.

#include <memory>

#include "platform/clock/clock.hpp"
#include "services/discovery/nearby/pairing_flow.hpp"

namespace pn {
class PairingService;
}

namespace pn::nearby_pairing {

class PairingRecordAddrs final : public nearby::PairingAddrs {
 public:
  PairingRecordAddrs(std::shared_ptr<PairingService> pairing, std::shared_ptr<Clock> clock)
      : pairing_(std::move(pairing)), clock_(std::move(clock)) {}

  void record_verified_addr(const std::string& device_id, const boost::asio::ip::tcp::endpoint& addr) override;
  void record_candidate_addr(const std::string& device_id, const boost::asio::ip::tcp::endpoint& addr) override;
  std::optional<boost::asio::ip::tcp::endpoint> verified_addr(const std::string& device_id) override;
  std::optional<std::int64_t> verified_since_ms(const std::string& device_id) override;
  void forget_addrs(const std::string& device_id) override;

 private:
  const std::shared_ptr<PairingService> pairing_;
  const std::shared_ptr<Clock> clock_;
};

}  // namespace pn::nearby_pairing

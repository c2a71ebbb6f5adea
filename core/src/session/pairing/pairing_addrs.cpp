/*
 * Passes a device's address reads and writes on to the pairing service, whose table is the single
 * copy, so nothing is cached here.
 */
#include "session/pairing/pairing_addrs.hpp"

#include "services/pairing/pairing_service.hpp"

namespace pn::nearby_pairing {

using boost::asio::ip::tcp;

// The time handed over is monotonic: compare it only with readings of that clock, not with wall
// time.
void PairingRecordAddrs::record_verified_addr(const std::string& device_id, const tcp::endpoint& addr) {
  pairing_->record_peer_addr(device_id, addr, clock_->monotonic_ms());
}

void PairingRecordAddrs::record_candidate_addr(const std::string& device_id, const tcp::endpoint& addr) {
  pairing_->remember_unverified(device_id, addr);
}

std::optional<tcp::endpoint> PairingRecordAddrs::verified_addr(const std::string& device_id) {
  return pairing_->peer_addr(device_id);
}

std::optional<std::int64_t> PairingRecordAddrs::verified_since_ms(const std::string& device_id) {
  // The lock is held until the return, so the entry cannot vanish between find and read.
  auto peers = pairing_->peer_addrs.lock();
  auto it = peers->map.find(device_id);
  if (it == peers->map.end()) return std::nullopt;
  return it->second.verified_at;
}

void PairingRecordAddrs::forget_addrs(const std::string& device_id) { pairing_->evict_peer_addrs(device_id); }

}  // namespace pn::nearby_pairing

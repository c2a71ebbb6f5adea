/*
 * Answers the control seal's key lookups from the pairing service's records. Each lookup takes a
 * strong reference for its own duration, and a service that is gone gives the same empty answer as
 * an unknown peer.
 */
#include "services/pairing/lane_keys.hpp"

#include "services/pairing/pairing_service.hpp"

namespace pn::pairing {

namespace {

control::PairingLaneKeys lane_keys_of(const PairingRecord& r) {
  return control::PairingLaneKeys{crypto::SecretKey32(r.pairing_key), r.peer_device_pub};
}

class LaneKeys final : public control::PairingKeySource {
 public:
  explicit LaneKeys(std::weak_ptr<PairingService> service) : service_(std::move(service)) {}

  std::optional<control::PairingLaneKeys> pairing_record(std::string_view peer_id) override {
    auto s = service_.lock();
    if (!s) return std::nullopt;
    auto r = s->record_for_peer(std::string(peer_id));
    if (!r) return std::nullopt;
    return lane_keys_of(*r);
  }

  std::optional<control::PairingLaneKeys> quick_share_record(std::string_view peer_id, Validity validity) override {
    auto s = service_.lock();
    if (!s) return std::nullopt;
    const std::string id(peer_id);
    // For ValidNow the quick-share hooks decide whether the record is live. The other path reads
    // the stored map and makes no such check itself.
    if (validity == Validity::ValidNow) {
      auto quick = s->quick_share_hooks();
      if (!quick) return std::nullopt;
      auto r = quick->live_record(id);
      if (!r) return std::nullopt;
      return lane_keys_of(*r);
    }
    // Held until the return, so the entry cannot be removed while its keys are read.
    auto records = s->quick_records.lock();
    auto it = records->map.find(id);
    if (it == records->map.end()) return std::nullopt;
    return lane_keys_of(it->second.pairing);
  }

 private:
  const std::weak_ptr<PairingService> service_;
};

}  // namespace

std::shared_ptr<control::PairingKeySource> lane_keys(std::weak_ptr<PairingService> service) {
  return std::make_shared<LaneKeys>(std::move(service));
}

}  // namespace pn::pairing

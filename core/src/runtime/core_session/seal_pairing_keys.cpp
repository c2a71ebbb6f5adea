// The control seal's view of the pairing service: the keys of a peer's
// completed pairing and of its quick-share record, so adverts and sealed
// lines of a paired peer use the pairing's secret.
#include "runtime/core_session/seal_pairing_keys.hpp"

#include "runtime/core_session/control_seal_glue.hpp"
#include "runtime/core_session/core_session.hpp"
#include "services/quick_share/quick_share.hpp"

namespace pn::core_session {

namespace {

control::PairingLaneKeys lane_keys(const PairingRecord& r) {
  return control::PairingLaneKeys{crypto::SecretKey32(r.pairing_key), r.peer_device_pub};
}

// Holds the session weakly: the session owns the seal, which owns this.
class SessionPairingKeys final : public control::PairingKeySource {
 public:
  explicit SessionPairingKeys(std::weak_ptr<CoreSession> s) : s_(std::move(s)) {}

  std::optional<control::PairingLaneKeys> pairing_record(std::string_view peer_id) override {
    auto s = s_.lock();
    if (!s) return std::nullopt;
    auto r = s->pairing->record_for_peer(std::string(peer_id));
    if (!r) return std::nullopt;
    return lane_keys(*r);
  }

  std::optional<control::PairingLaneKeys> quick_share_record(std::string_view peer_id, Validity validity) override {
    auto s = s_.lock();
    if (!s) return std::nullopt;
    const std::string id(peer_id);
    if (validity == Validity::ValidNow) {
      auto q = s->quick_share()->record_for_peer(id);
      if (!q) return std::nullopt;
      return lane_keys(q->pairing);
    }
    auto records = s->pairing->quick_records.lock();
    auto it = records->map.find(id);
    if (it == records->map.end()) return std::nullopt;
    return lane_keys(it->second.pairing);
  }

 private:
  std::weak_ptr<CoreSession> s_;
};

}  // namespace

void install_seal_pairing_keys(CoreSession& s) {
  s.seal_lanes->set_pairing_keys(std::make_shared<SessionPairingKeys>(s.weak_from_this()));
}

}  // namespace pn::core_session

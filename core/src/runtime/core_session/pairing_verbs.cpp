// The core session's nearby pairing verbs, forwarded to the nearby pairing
// service, and its view of the session.
#include <algorithm>

#include "domain/crypto/cert_body.hpp"
#include "runtime/core_session/core_session.hpp"
#include "runtime/core_session/nearby_routing.hpp"
#include "runtime/core_session/pair_state_engine.hpp"
#include "services/discovery/nearby/visibility.hpp"
#include "services/discovery/unified/hub.hpp"
#include "session/nearby_lan/nearby_lan.hpp"
#include "session/pairing/nearby_pairing_service.hpp"
#include "session/peers/peers_service.hpp"

namespace pn {

namespace {

using boost::asio::ip::tcp;

// Holds the session weakly: the session owns the service that holds this.
class SessionPairingContext final : public nearby_pairing::NearbyPairingContext {
 public:
  SessionPairingContext(std::weak_ptr<CoreSession> s, std::shared_ptr<nearby::NearbyVisibility> visibility)
      : s_(std::move(s)), visibility_(std::move(visibility)) {}

  std::optional<pairing::LocalIdentity> local_identity() override {
    auto s = s_.lock();
    if (!s) return std::nullopt;
    auto nearby = s->keystore().nearby_identity();
    if (!nearby) return std::nullopt;
    pairing::LocalIdentity me;
    me.device_seed = nearby->device_seed;
    me.device_pub = nearby->device_pub;
    const auto fp = crypto::sha256(nearby->tls_cert_der);
    std::copy(fp.begin(), fp.end(), me.tls_fp.begin());
    if (auto cert = s->identity_manager().self_cert()) {
      if (auto body = CertBody::from_cbor(cert->body)) {
        me.name = body->name;
        me.device_type = body->type;
      }
    }
    return me;
  }
  std::optional<tcp::endpoint> advertised_lan_addr() override {
    auto s = s_.lock();
    if (!s) return std::nullopt;
    auto a = nearby_routing::advertised_lan_addr(*s);
    if (!a) return std::nullopt;
    return *a;
  }
  void merge_paired_device(const std::string& peer_id) override {
    auto s = s_.lock();
    if (!s) return;
    // A new pairing supersedes a notice still owed from the last unpair.
    pair_state::outbox_remove(*s, peer_id);
    s->merge_device_rows(peer_id);
  }
  bool discoverable() override { return visibility_->is_visible_now(); }
  bool user_sees(const std::string& device_id, const std::optional<boost::asio::ip::address>& source) override {
    auto s = s_.lock();
    if (!s) return false;
    if (s->peers().pairing(device_id) || s->check_same_account_device(device_id)) return true;
    auto reg = s->unified_hub->registry.lock();
    auto alias = reg->device_aliases.find(device_id);
    const UnifiedDevice* row = alias != reg->device_aliases.end() ? reg->find(alias->second) : nullptr;
    if (!row) return false;
    if (row->friend_account_id) return true;
    if (!source) return row->on_ble;
    if (!row->on_lan || !row->lan_control_addr) return false;
    const auto at = sightings::parse_control_addr(*row->lan_control_addr);
    return at && at->address() == *source;
  }
  Result<std::string> ble_address_for_alias(const std::string& device_id) override {
    auto s = s_.lock();
    if (!s) return fail(ErrorKind::Cancelled, "the core session is gone");
    auto reg = s->unified_hub->registry.lock();
    return nearby::ble_address_for_alias(*reg, device_id, s->clock().monotonic_ms());
  }
  void spawn(boost::asio::awaitable<void> task) override {
    if (auto s = s_.lock()) s->spawn_tracked(std::move(task));
  }
  std::optional<boost::asio::any_io_executor> executor() override {
    auto s = s_.lock();
    if (!s) return std::nullopt;
    return s->runtime().executor();
  }

 private:
  const std::weak_ptr<CoreSession> s_;
  const std::shared_ptr<nearby::NearbyVisibility> visibility_;
};

}  // namespace

std::shared_ptr<nearby_pairing::NearbyPairingService> core_session::make_nearby_pairing_service(
    CoreSession& s, std::shared_ptr<ble_service::DeviceRows> rows) {
  auto service = std::make_shared<nearby_pairing::NearbyPairingService>(
      std::make_shared<SessionPairingContext>(s.weak_from_this(), s.nearby_lan().visibility()), s.pairing,
      s.peers_handle(), s.clock_handle(), s.quick_share(), s.ble_control, std::move(rows));
  // Discovery's pairing flow and the control seal's lane keys ask the service.
  s.nearby_lan().set_pairing_hooks(service->flow_hooks());
  s.seal_lanes->set_pairing_keys(service->lane_keys());
  return service;
}

std::shared_ptr<pairing::LocalIdentitySource> CoreSession::pairing_identity() { return nearby_pairing_->identity(); }

void CoreSession::set_pairing_listener(std::shared_ptr<PairingListener> listener) {
  nearby_pairing_->set_listener(std::move(listener));
}

Result<std::string> CoreSession::get_pairing_qr() { return nearby_pairing_->show_link(); }

Result<std::string> CoreSession::begin_pairing(const std::string& peer_device_id) {
  return nearby_pairing_->begin(peer_device_id);
}

Result<std::string> CoreSession::begin_pairing_from_qr(const std::string& qr_text) {
  return nearby_pairing_->begin_from_qr(qr_text);
}

Result<std::string> CoreSession::begin_pairing_over_ble(const std::string& device_id) {
  return nearby_pairing_->begin_over_ble(device_id);
}

Status CoreSession::confirm_pairing_sas(const std::string& pairing_id, const std::vector<std::string>& words) {
  return nearby_pairing_->confirm_sas(pairing_id, words);
}

void CoreSession::cancel_pairing(const std::string& pairing_id) { nearby_pairing_->cancel(pairing_id); }

bool CoreSession::drain_pairing_lines(std::chrono::milliseconds limit) { return nearby_pairing_->drain_lines(limit); }

Result<tcp::endpoint> CoreSession::start_pairing_receiver(std::optional<tcp::endpoint> bind) {
  return nearby_pairing_->start_receiver(bind);
}

}  // namespace pn

// Nearby visibility and the nearby scan verbs over the nearby-discovery
// service, the context it asks the session through, and the core forwarder
// of the receive loop's reports.
#include "domain/crypto/encoding.hpp"
#include "domain/crypto/cert_body.hpp"
#include "obs/log/log.hpp"
#include "platform/net_bind/net_bind.hpp"
#include "runtime/core_session/core_session.hpp"
#include "session/peers/peers_service.hpp"
#include "wires/ble/service.hpp"
#include "runtime/core_session/nearby_routing.hpp"
#include "runtime/core_session/pair_state_engine.hpp"
#include "services/discovery/engine/unified_devices/device.hpp"
#include "services/discovery/engine/unified_devices/registry.hpp"
#include "services/discovery/unified/hub.hpp"
#include "services/discovery/nearby/advertiser.hpp"
#include "services/discovery/nearby/receive_loop.hpp"
#include "services/discovery/nearby/visibility.hpp"
#include "session/nearby_send/nearby_send_service.hpp"
#include "services/sessions/sender/parked.hpp"

namespace pn::nearby_routing {

namespace asio = boost::asio;

namespace {

class SessionAdvertSources final : public nearby::AdvertSources {
 public:
  SessionAdvertSources(std::weak_ptr<CoreSession> s, crypto::SecretKey32 salt)
      : session_(std::move(s)), salt_(std::move(salt)) {}
  std::vector<std::string> friend_tokens() override {
    auto s = session_.lock();
    return s ? friend_lan::beacon_tokens(*s, false) : std::vector<std::string>{};
  }
  std::optional<nearby::DarkAnnounce> dark_announce() override {
    auto s = session_.lock();
    if (!s) return std::nullopt;
    return friend_lan::dark_announce(*s, salt_.span());
  }

 private:
  std::weak_ptr<CoreSession> session_;
  crypto::SecretKey32 salt_;
};

constexpr std::int64_t kSeenRetrySpacingMs = 5'000;

// Reports of the receive loop, routed by what the beacons say of the device.
class Forwarder final : public NearbyDiscoveryListener {
 public:
  explicit Forwarder(std::weak_ptr<CoreSession> s) : session_(std::move(s)) {}

  void on_device_appeared(NearbyDevice device) override {
    auto s = session_.lock();
    if (!s) return;
    auto resolved = friend_lan::resolve_sighting(*s, std::move(device));
    if (std::holds_alternative<friend_lan::Discarded>(resolved)) return;
    std::optional<std::string> account;
    bool known = false;
    if (auto* r = std::get_if<friend_lan::Recognised>(&resolved)) {
      account = r->account_id;
      known = s->lan_sightings().device_belongs_to_account(r->account_id, r->device.device_id);
      device = std::move(r->device);
    } else {
      device = std::move(std::get<friend_lan::Unrecognised>(resolved).device);
    }
    // A stranger is shown only while the user runs nearby discovery.
    const bool show = known || !s->nearby_lan().friend_scan_owns();
    if (show)
      s->lan_sightings().on_lan_sighting(std::move(device), std::move(account), sightings::Origin::Announce);
    else if (account)
      s->lan_sightings().record_friend_sighting(*account, device);
  }
  void on_device_lost(std::string device_id) override {
    if (auto s = session_.lock()) s->lan_sightings().on_announce_lost(device_id);
  }
  void on_device_heard_elsewhere(NearbyDevice device) override {
    auto s = session_.lock();
    if (!s) return;
    if (auto at = sightings::parse_control_addr(device.control_addr))
      pair_state::deliver_notices(*s, device.device_id, boost::asio::ip::tcp::endpoint(at->address(), kPairingLanPort));
    s->lan_sightings().on_announce_elsewhere(device);
  }
  // A peer that went away and came back within the stale window never
  // appears again: its next advert after the send was parked retries it.
  // A retry that fails parks it anew, so adverts retry it at most every
  // few seconds.
  void on_device_seen_again(const std::string& device_id, const std::string& control_addr) override {
    auto s = session_.lock();
    if (!s) return;
    // Heard again within the stale window: an address a failed send made this
    // one forget is a dial candidate again (changed or not), a notice owed to
    // it is tried again, and a paired device not yet proven on the LAN checked
    // again.
    s->lan_sightings().on_heard_again_at(device_id, control_addr);
    pair_state::deliver_notices(*s, device_id);
    s->lan_sightings().on_paired_heard_again(device_id);
    auto at = s->nearby_send().parked_at(device_id);
    if (!at || s->clock().unix_now_ms() - *at < kSeenRetrySpacingMs) return;
    if (!s->peers().pairing(device_id)) return;
    s->resume_parked_send(device_id);
  }
  void on_discovery_stopped(PnError error) override {
    auto s = session_.lock();
    if (!s) return;
    s->lan_sightings().forget_friend_sightings();
    if (auto page = s->nearby_lan().page_listener()) page->on_discovery_stopped(std::move(error));
  }

 private:
  std::weak_ptr<CoreSession> session_;
};

class SessionNearbyLanContext final : public nearby_lan::NearbyLanContext {
 public:
  SessionNearbyLanContext(std::weak_ptr<CoreSession> s, std::shared_ptr<Clock> clock)
      : session_(std::move(s)), clock_(std::move(clock)) {}
  Result<LocalNearbyIdentity> identity() override {
    auto s = session_.lock();
    if (!s) return fail(ErrorKind::Internal, "the session has ended");
    return local_nearby_identity(*s);
  }
  std::optional<asio::ip::address> local_lan_ip() override {
    if (auto ip = net_bind::local_lan_ipv4()) return asio::ip::address(*ip);
    return std::nullopt;
  }
  Result<std::shared_ptr<lan_discovery::DiscoveryTransport>> open_socket() override {
    auto s = session_.lock();
    if (!s) return fail(ErrorKind::Internal, "the session has ended");
    auto sock = lan_discovery::DiscoverySocket::open(lan_discovery::kDiscoveryPort, s->local_addr_source(), clock_, true);
    if (!sock) return fail(sock.error());
    return std::shared_ptr<lan_discovery::DiscoveryTransport>(std::move(*sock));
  }
  std::shared_ptr<nearby::AdvertSources> advert_sources(crypto::SecretKey32 alias_salt) override {
    return std::make_shared<SessionAdvertSources>(session_, std::move(alias_salt));
  }
  std::shared_ptr<discovery::UnicastTargetSource> unicast_targets(bool dark) override {
    auto s = session_.lock();
    return s ? s->unicast_target_source(dark) : nullptr;
  }
  std::shared_ptr<NearbyDiscoveryListener> scan_listener() override {
    auto s = session_.lock();
    if (s) s->pairing->set_unified_hook(std::weak_ptr<SessionOwner>(s));
    return make_forwarder(session_);
  }
  void refeed_friends() override {
    if (auto s = session_.lock()) s->lan_sightings().refeed_pass();
  }

 private:
  std::weak_ptr<CoreSession> session_;
  const std::shared_ptr<Clock> clock_;
};

}  // namespace

std::shared_ptr<nearby_lan::NearbyLanService> make_nearby_lan(std::weak_ptr<CoreSession> s, std::shared_ptr<Clock> clock) {
  return std::make_shared<nearby_lan::NearbyLanService>(std::make_shared<SessionNearbyLanContext>(std::move(s), clock),
                                                        clock);
}

Result<LocalNearbyIdentity> local_nearby_identity(CoreSession& s) {
  auto n = s.keystore().nearby_identity();
  if (!n) return fail(n.error());
  LocalNearbyIdentity id;
  id.device_pub = n->device_pub;
  id.device_id = encoding::to_hex(crypto::sha256(n->device_pub));
  id.tls_fingerprint = encoding::to_hex(crypto::sha256(n->tls_cert_der));
  id.device_type = "desktop";
  if (auto cert = s.identity_manager().self_cert())
    if (auto body = CertBody::from_cbor(cert->body)) {
      id.display_name = body->name;
      if (!body->type.empty()) id.device_type = body->type;
    }
  return id;
}

Result<asio::ip::tcp::endpoint> advertised_lan_addr(CoreSession& s) { return s.nearby_lan().advertised_addr(); }
void stop_nearby_advertiser(CoreSession& s) { s.nearby_lan().stop_advertiser(); }
void stop_lan_watch(CoreSession& s) { s.nearby_lan().stop_lan_watch(); }
Status start_lan_advertiser(const std::shared_ptr<CoreSession>& s) { return s->nearby_lan().start_advertiser(); }
void start_lan_advertising(const std::shared_ptr<CoreSession>& s, bool address_known) {
  s->nearby_lan().start_advertising(address_known);
}
void watch_for_lan_address(const std::shared_ptr<CoreSession>& s, std::string_view reason) {
  s->nearby_lan().watch_for_lan_address(reason);
}

namespace {

bool ble_can_carry_visibility(CoreSession& s) { return s.ble_control->can_advertise(); }

void withdraw_nearby_presence(CoreSession& s) {
  UnifiedChanges batch;
  {
    const std::int64_t now = s.clock().monotonic_ms();
    auto g = s.unified_hub->registry.lock();
    unified_changes::append(batch, g->withdraw_nearby_presence(now, "visibility off"));
  }
  s.unified_hub->emit(std::move(batch));
}

}  // namespace

Status set_nearby_visible(const std::shared_ptr<CoreSession>& s, bool visible, std::uint32_t timeout_secs) {
  const bool has_addr = advertised_lan_addr(*s).has_value();
  if (visible && !has_addr && !ble_can_carry_visibility(*s))
    return fail(ErrorKind::NoRadioAvailable, std::string(kNoRadioForVisibility));
  stop_nearby_advertiser(*s);
  stop_lan_watch(*s);
  std::optional<std::uint64_t> duration_ms;
  if (visible && timeout_secs != 0) duration_ms = std::uint64_t{timeout_secs} * 1000;
  s->nearby_lan().visibility()->set_visible(visible, duration_ms);
  if (visible) {
    if (has_addr) return start_lan_advertiser(s);
    watch_for_lan_address(s, "BLE carries visibility alone until a LAN address appears");
    return {};
  }
  withdraw_nearby_presence(*s);
  if (s->is_discovering()) start_lan_advertising(s, has_addr);
  return {};
}

bool is_discovering(CoreSession& s) { return s.nearby_lan().is_discovering(); }

Result<std::shared_ptr<nearby::NearbyDiscoveryService>> discovery_service(const std::shared_ptr<CoreSession>& s) {
  return s->nearby_lan().scan();
}

Status start_discovery(const std::shared_ptr<CoreSession>& s, std::shared_ptr<NearbyDiscoveryListener> page) {
  auto& n = s->nearby_lan();
  n.set_page_listener(std::move(page));
  auto svc = n.scan();
  if (!svc) return fail(svc.error());
  // From now on stopping LAN discovery leaves this scan running.
  const bool took_over = n.take_scan_from_friends();
  if (auto r = (*svc)->start(); !r) return r;
  // Strangers the friend-lane scan heard were held back; the table knows
  // them and would stay silent about them until they went stale.
  if (took_over) (*svc)->report_seen();
  return {};
}

void stop_discovery(CoreSession& s) {
  if (s.is_discovering()) {
    s.nearby_lan().set_friend_scan_owns(true);
    return;
  }
  s.lan_sightings().forget_friend_sightings();
  if (auto svc = s.nearby_lan().built_scan()) svc->stop();
}

std::shared_ptr<NearbyDiscoveryListener> make_forwarder(std::weak_ptr<CoreSession> s) {
  return std::make_shared<Forwarder>(std::move(s));
}

}  // namespace pn::nearby_routing

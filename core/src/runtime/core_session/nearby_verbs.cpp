// Nearby visibility and the nearby scan verbs over the nearby-discovery
// service, the context it asks the session through, and the context of the
// scan's forwarder (session/nearby_lan/scan_forwarder).
#include "obs/log/log.hpp"
#include "platform/net_bind/net_bind.hpp"
#include "runtime/core_session/core_session.hpp"
#include "session/peers/peers_service.hpp"
#include "wires/ble/service.hpp"
#include "runtime/core_session/nearby_routing.hpp"
#include "session/nearby_lan/sightings.hpp"
#include "services/discovery/engine/unified_devices/device.hpp"
#include "services/discovery/engine/unified_devices/registry.hpp"
#include "services/discovery/unified/hub.hpp"
#include "services/discovery/nearby/advertiser.hpp"
#include "services/discovery/nearby/receive_loop.hpp"
#include "services/discovery/nearby/visibility.hpp"
#include "session/nearby_lan/local_identity.hpp"
#include "session/nearby_lan/scan_forwarder.hpp"
#include "session/nearby_send/nearby_send_service.hpp"
#include "services/sessions/sender/parked.hpp"
#include "session/nearby_lan/nearby_lan.hpp"
#include "session/pair_state/pair_state_engine.hpp"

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

// What the scan's forwarder asks of the families beside the intake.
class SessionForwarderContext final : public sightings::ForwarderContext {
 public:
  explicit SessionForwarderContext(std::weak_ptr<CoreSession> s) : session_(std::move(s)) {}
  friend_lan::SightingResolution resolve(NearbyDevice device) override {
    auto s = session_.lock();
    if (!s) return friend_lan::Discarded{};
    return friend_lan::resolve_sighting(*s, std::move(device));
  }
  void deliver_notices(const std::string& device_id, std::optional<asio::ip::tcp::endpoint> heard) override {
    if (auto s = session_.lock()) s->pair_state_engine().deliver_notices(device_id, std::move(heard));
  }
  std::optional<std::int64_t> parked_at(const std::string& device_id) override {
    auto s = session_.lock();
    return s ? s->nearby_send().parked_at(device_id) : std::nullopt;
  }
  void resume_parked_send(const std::string& device_id) override {
    if (auto s = session_.lock()) s->resume_parked_send(device_id);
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

std::shared_ptr<nearby_lan::NearbyLanService> make_nearby_lan(std::weak_ptr<CoreSession> s, std::shared_ptr<Clock> clock,
                                                              std::shared_ptr<nearby::PairingAddrs> pairing_addrs) {
  return std::make_shared<nearby_lan::NearbyLanService>(std::make_shared<SessionNearbyLanContext>(std::move(s), clock),
                                                        clock, std::move(pairing_addrs));
}

Result<LocalNearbyIdentity> local_nearby_identity(CoreSession& s) {
  return nearby_lan::local_identity(s.identity_manager());
}

Result<asio::ip::tcp::endpoint> advertised_lan_addr(CoreSession& s) { return s.nearby_lan().advertised_addr(); }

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
  auto& n = s->nearby_lan();
  const bool has_addr = n.advertised_addr().has_value();
  if (visible && !has_addr && !ble_can_carry_visibility(*s))
    return fail(ErrorKind::NoRadioAvailable, std::string(kNoRadioForVisibility));
  n.stop_advertiser();
  n.stop_lan_watch();
  std::optional<std::uint64_t> duration_ms;
  if (visible && timeout_secs != 0) duration_ms = std::uint64_t{timeout_secs} * 1000;
  n.visibility()->set_visible(visible, duration_ms);
  if (visible) {
    if (has_addr) return n.start_advertiser();
    n.watch_for_lan_address("BLE carries visibility alone until a LAN address appears");
    return {};
  }
  withdraw_nearby_presence(*s);
  if (s->is_discovering()) n.start_advertising(has_addr);
  return {};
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
  auto session = s.lock();
  // Without the session its reports go nowhere.
  if (!session)
    return std::make_shared<sightings::ScanForwarder>(std::weak_ptr<sightings::LanSightings>(),
                                                      std::weak_ptr<nearby_lan::NearbyLanService>(), nullptr, nullptr,
                                                      std::make_shared<SessionForwarderContext>(std::move(s)));
  return std::make_shared<sightings::ScanForwarder>(
      session->lan_sightings().weak_from_this(), session->nearby_lan().weak_from_this(), session->peers_handle(),
      session->clock_handle(), std::make_shared<SessionForwarderContext>(std::move(s)));
}

}  // namespace pn::nearby_routing

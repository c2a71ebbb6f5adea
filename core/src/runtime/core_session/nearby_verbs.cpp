// Nearby visibility, the LAN advertiser and its address watch, the nearby
// scan verbs and the core forwarder of the receive loop's reports.
#include "domain/crypto/encoding.hpp"
#include "domain/crypto/cert_body.hpp"
#include "domain/panic.hpp"
#include "obs/log/log.hpp"
#include "platform/net_bind/net_bind.hpp"
#include "runtime/core_session/core_session.hpp"
#include "wires/ble/service.hpp"
#include "runtime/core_session/nearby_routing.hpp"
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
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTarget = "pn::svc::discovery";
constexpr auto kLanWatchPeriod = 5s;

NearbySocketOpener opener_of(CoreSession& s) {
  if (auto o = *s.nearby_lan.socket_opener.lock()) return o;
  auto addrs = s.local_addr_source();
  auto clock = s.clock_handle();
  return [addrs, clock]() -> Result<std::shared_ptr<lan_discovery::DiscoveryTransport>> {
    auto sock = lan_discovery::DiscoverySocket::open(lan_discovery::kDiscoveryPort, addrs, clock, true);
    if (!sock) return fail(sock.error());
    return std::shared_ptr<lan_discovery::DiscoveryTransport>(std::move(*sock));
  };
}

std::string endpoint_text(const asio::ip::tcp::endpoint& e) {
  if (e.address().is_v6()) return "[" + e.address().to_string() + "]:" + std::to_string(e.port());
  return e.address().to_string() + ":" + std::to_string(e.port());
}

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

asio::awaitable<void> lan_address_watch(std::shared_ptr<std::atomic<bool>> stop, std::weak_ptr<CoreSession> weak,
                                        std::shared_ptr<Clock> clock) {
  for (;;) {
    if (!co_await clock->sleep_for(kLanWatchPeriod)) co_return;
    auto s = weak.lock();
    if (stop->load() || !s || !s->nearby_lan.awaiting_lan_addr.load()) co_return;
    if (!advertised_lan_addr(*s)) continue;
    if (auto r = start_lan_advertiser(s); !r) {
      pn::log::warn(kTarget, {{"err", r.error().display()}},
                    "a LAN address appeared but the advertiser still would not start");
      continue;
    }
    if (s->nearby_lan.awaiting_lan_addr.exchange(false))
      pn::log::info(kTarget, "a LAN address appeared under a live visibility — advertiser adopted it");
    co_return;
  }
}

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
      known = friend_lan::device_belongs_to_account(*s, r->account_id, r->device.device_id);
      device = std::move(r->device);
    } else {
      device = std::move(std::get<friend_lan::Unrecognised>(resolved).device);
    }
    // A stranger is shown only while the user runs nearby discovery.
    const bool show = known || !s->nearby_lan.friend_scan_owns_nearby.load();
    if (show)
      sightings::on_lan_sighting(*s, std::move(device), std::move(account), sightings::Origin::Announce);
    else if (account)
      friend_lan_mirror::record_sighting(*s, *account, device);
  }
  void on_device_lost(std::string device_id) override {
    if (auto s = session_.lock()) sightings::on_announce_lost(*s, device_id);
  }
  void on_device_heard_elsewhere(NearbyDevice device) override {
    if (auto s = session_.lock()) sightings::on_announce_elsewhere(*s, device);
  }
  // A peer that went away and came back within the stale window never
  // appears again: its next advert after the send was parked retries it.
  // A retry that fails parks it anew, so adverts retry it at most every
  // few seconds.
  void on_device_seen_again(const std::string& device_id) override {
    auto s = session_.lock();
    if (!s) return;
    auto at = s->nearby_send().parts().parked->parked_at(device_id);
    if (!at || s->clock().unix_now_ms() - *at < kSeenRetrySpacingMs) return;
    if (!s->pairing->record_for_peer(device_id)) return;
    s->resume_parked_send(device_id);
  }
  void on_discovery_stopped(PnError error) override {
    auto s = session_.lock();
    if (!s) return;
    friend_lan_mirror::forget_all(*s);
    std::shared_ptr<NearbyDiscoveryListener> page = *s->nearby_lan.page_listener.lock();
    if (page) page->on_discovery_stopped(std::move(error));
  }

 private:
  std::weak_ptr<CoreSession> session_;
};

}  // namespace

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

Result<asio::ip::tcp::endpoint> advertised_lan_addr(CoreSession& s) {
  if (auto g = *s.nearby_lan.advertised_addr.lock()) return *g;
  if (auto ip = net_bind::local_lan_ipv4()) return asio::ip::tcp::endpoint(*ip, nearby::kControlPort);
  return fail(ErrorKind::Transport, std::string(kNoLanAddress));
}

void stop_nearby_advertiser(CoreSession& s) {
  if (auto f = std::exchange(*s.nearby_lan.advert_stop.lock(), nullptr)) f->store(true);
}

void stop_lan_watch(CoreSession& s) {
  s.nearby_lan.awaiting_lan_addr.store(false);
  if (auto f = std::exchange(*s.nearby_lan.lan_watch_stop.lock(), nullptr)) f->store(true);
}

Status start_lan_advertiser(const std::shared_ptr<CoreSession>& s) {
  stop_nearby_advertiser(*s);
  auto id = local_nearby_identity(*s);
  if (!id) return fail(id.error());
  auto addr = advertised_lan_addr(*s);
  if (!addr) return fail(addr.error());
  nearby::NearbyAdvertFields f;
  f.alias = id->display_name.empty() ? std::string(nearby::kNearbyDeviceAlias) : id->display_name;
  f.device_type = id->device_type;
  f.type = id->device_type;
  f.fingerprint = id->tls_fingerprint;
  f.device_id = id->device_id;
  f.control_addr = endpoint_text(*addr);
  f.identity_token = discovery::ble_visible_alias(id->device_pub);
  auto socket = opener_of(*s)();
  if (!socket) return fail(socket.error());
  auto salt = crypto::random_array<32>();
  if (!salt) panic("OS CSPRNG must be available");

  auto ctx = std::make_shared<nearby::NearbyAdvertContext>();
  ctx->fields = std::move(f);
  ctx->socket = std::move(*socket);
  ctx->visibility = s->nearby_lan.visibility;
  ctx->sources = std::make_shared<SessionAdvertSources>(s, crypto::SecretKey32(*salt));
  ctx->visible_targets = s->unicast_target_source(false);
  ctx->dark_targets = s->unicast_target_source(true);
  ctx->clock = s->clock_handle();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  *s->nearby_lan.advert_stop.lock() = stop;
  s->runtime().spawn(nearby::advert_loop(nearby::kAdvertPeriod, std::move(ctx), std::move(stop)));
  return {};
}

void start_lan_advertising(const std::shared_ptr<CoreSession>& s, bool address_known) {
  if (!address_known) {
    watch_for_lan_address(s, "no LAN advert until one appears");
    return;
  }
  if (auto r = start_lan_advertiser(s); !r)
    pn::log::warn(kTarget, {{"err", r.error().display()}}, "LAN advertiser not started");
}

void watch_for_lan_address(const std::shared_ptr<CoreSession>& s, std::string_view reason) {
  pn::log::warn(kTarget, {{"retry_s", "5"}}, "no LAN address for the advertiser — {}", reason);
  s->nearby_lan.awaiting_lan_addr.store(true);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  *s->nearby_lan.lan_watch_stop.lock() = stop;
  s->runtime().spawn(lan_address_watch(std::move(stop), s, s->clock_handle()));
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
  s->nearby_lan.visibility->set_visible(visible, duration_ms);
  if (visible) {
    if (has_addr) return start_lan_advertiser(s);
    watch_for_lan_address(s, "BLE carries visibility alone until a LAN address appears");
    return {};
  }
  withdraw_nearby_presence(*s);
  if (s->is_discovering()) start_lan_advertising(s, has_addr);
  return {};
}

bool is_discovering(CoreSession& s) {
  if (s.nearby_lan.friend_scan_owns_nearby.load()) return false;
  auto g = s.nearby_lan.service.lock();
  return *g && (*g)->is_started();
}

Result<std::shared_ptr<nearby::NearbyDiscoveryService>> discovery_service(const std::shared_ptr<CoreSession>& s) {
  if (auto g = *s->nearby_lan.service.lock()) return g;
  s->pairing->set_unified_hook(std::weak_ptr<SessionOwner>(s));
  auto id = local_nearby_identity(*s);
  if (!id) return fail(id.error());
  auto svc = std::make_shared<nearby::NearbyDiscoveryService>(id->tls_fingerprint, opener_of(*s), s->clock_handle(),
                                                              nearby::kStaleWindow, id->device_id);
  svc->set_listener(make_forwarder(s));
  auto g = s->nearby_lan.service.lock();
  if (*g) return *g;
  *g = svc;
  return svc;
}

Status start_discovery(const std::shared_ptr<CoreSession>& s, std::shared_ptr<NearbyDiscoveryListener> page) {
  {
    std::shared_ptr<NearbyDiscoveryListener> old = std::exchange(*s->nearby_lan.page_listener.lock(), std::move(page));
  }
  auto svc = discovery_service(s);
  if (!svc) return fail(svc.error());
  // From now on stopping LAN discovery leaves this scan running.
  const bool took_over = s->nearby_lan.friend_scan_owns_nearby.exchange(false);
  if (auto r = (*svc)->start(); !r) return r;
  // Strangers the friend-lane scan heard were held back; the table knows
  // them and would stay silent about them until they went stale.
  if (took_over) (*svc)->report_seen();
  return {};
}

void stop_discovery(CoreSession& s) {
  if (s.is_discovering()) {
    s.nearby_lan.friend_scan_owns_nearby.store(true);
    return;
  }
  friend_lan_mirror::forget_all(s);
  std::shared_ptr<nearby::NearbyDiscoveryService> svc = *s.nearby_lan.service.lock();
  if (svc) svc->stop();
}

std::shared_ptr<NearbyDiscoveryListener> make_forwarder(std::weak_ptr<CoreSession> s) {
  return std::make_shared<Forwarder>(std::move(s));
}

}  // namespace pn::nearby_routing

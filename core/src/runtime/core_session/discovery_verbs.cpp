// The session's discovery, unified list and LAN address book verbs, which
// forward to device discovery.
#include "obs/log/log.hpp"
#include "runtime/core_session/core_session.hpp"
#include "runtime/core_session/nearby_routing.hpp"
#include "session/account_change/account_change_service.hpp"
#include "session/discovery/account_bridge.hpp"
#include "session/discovery/device_discovery.hpp"
#include "session/lan_book/lan_book.hpp"
#include "session/peers/peers_service.hpp"
#include "services/discovery/nearby/receive_loop.hpp"
#include "services/discovery/nearby/visibility.hpp"
#include "services/discovery/service.hpp"
#include "services/discovery/unified/hub.hpp"
#include "session/nearby_lan/nearby_lan.hpp"

namespace pn {

namespace asio = boost::asio;

// ---- account discovery ----------------------------------------------------------

Status CoreSession::start_discovery(std::shared_ptr<DiscoveryListener> listener) {
  if (auto r = account_bridge_->start_lan(std::move(listener)); !r) return r;
  nearby_lan().start_advertising(nearby_lan().advertised_addr().has_value());

  auto refeed = nearby_lan().start_friend_refeed();
  // The bridge's pass ends with the same flag: each start runs one of each.
  runtime().spawn(discovery::AccountBridge::hints_loop(account_bridge_, refeed));

  // The friend-lane scan: nearby discovery, hidden from the user, so that
  // friends and siblings are recognised on the LAN.
  if (!nearby_lan().is_discovering()) {
    nearby_lan().set_friend_scan_owns(true);
    auto svc = nearby_lan().scan();
    Status started = svc ? (*svc)->start() : Status(fail(svc.error()));
    if (!started) log::warn("pn::svc::discovery", "friend-lane scan not started: {}", started.error().display());
  }
  return {};
}

void CoreSession::stop_discovery() {
  discovery->stop();
  if (!nearby_lan().visibility()->is_visible()) {
    nearby_lan().stop_advertiser();
    nearby_lan().stop_lan_watch();
  }
  if (nearby_lan().take_scan_from_friends()) nearby_routing::stop_discovery(*this);
}

std::shared_ptr<discovery::UnicastTargetSource> CoreSession::unicast_target_source(bool dark) {
  return device_discovery_->unicast_target_source(dark);
}

std::shared_ptr<lan_discovery::LocalAddrSource> CoreSession::local_addr_source() {
  return device_discovery_->local_addrs();
}

bool CoreSession::is_discovering() { return discovery->is_discovering(); }

// Every part of discovery goes down and comes back, not the advert loops alone.
namespace {

// The account-change follow-up's restart of discovery, holding the session weakly.
class SessionDiscoveryRestart final : public account_change::AccountChangeContext {
 public:
  explicit SessionDiscoveryRestart(std::weak_ptr<CoreSession> session) : session_(std::move(session)) {}
  void restart_discovery() override {
    if (auto s = session_.lock()) s->restart_discovery();
  }

 private:
  const std::weak_ptr<CoreSession> session_;
};

}  // namespace

std::shared_ptr<account_change::AccountChangeContext> make_account_change_context(std::weak_ptr<CoreSession> session) {
  return std::make_shared<SessionDiscoveryRestart>(std::move(session));
}

account_change::AccountChanges& CoreSession::account_changes() const { return *account_change_; }

void CoreSession::restart_discovery() {
  discovery::DiscoveryService::RestartActions actions;
  actions.start = [this](std::shared_ptr<DiscoveryListener> listener) { return start_discovery(std::move(listener)); };
  actions.stop = [this] { stop_discovery(); };
  discovery->restart(account_bridge_->host(), identity_manager().has_identity(), actions);
}

// ---- the unified list -------------------------------------------------------------

std::vector<UnifiedDevice> CoreSession::list_unified_devices() { return device_discovery_->list(); }

void CoreSession::set_unified_listener(std::shared_ptr<UnifiedDeviceListener> listener) {
  unified_hub->set_listener(std::move(listener));
}

void CoreSession::set_server_presence(const std::string& device_id, bool online,
                                      const std::optional<std::string>& name) {
  unified_hub->set_server_presence(device_id, online, name);
}

std::shared_ptr<UnifiedDevices> CoreSession::unified_devices() {
  return device_discovery_->devices();
}

Result<std::shared_ptr<lan_discovery::DiscoverySocket>> CoreSession::open_discovery_socket(std::uint16_t port) {
  return device_discovery_->open_socket(port);
}

// ---- LAN address book ----------------------------------------------------------------

void CoreSession::remember_lan_address(const std::string& device_id, const asio::ip::address& ip,
                                       std::int64_t now_ms) {
  peers_->remember_lan_address(device_id, ip, now_ms);
}

std::optional<asio::ip::tcp::endpoint> CoreSession::control_addr_for(const std::string& device_id) {
  return peers_->book_control_addr(device_id);
}

lan_book::LanBookService& CoreSession::lan_book() const { return device_discovery_->lan_book(); }

std::vector<asio::ip::address> CoreSession::unicast_targets(bool dark) {
  return device_discovery_->unicast_targets(dark);
}

}  // namespace pn

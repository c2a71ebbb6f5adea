// The session's side of the Bluetooth LE service: what only the program
// holds (its seal salt, the page, the app's background edge, the friend-dial
// match of the nearby discovery, the proven accounts, the unified device
// list's resolution, its tasks), each one call, holding the session weakly;
// and the service's construction with the handlers the other services put on
// its router.
#include "runtime/core_session/ble_glue.hpp"

#include "domain/sm/tables.hpp"
#include "session/app_lifecycle.hpp"
#include "runtime/core_session/core_session.hpp"
#include "runtime/core_session/nearby_routing.hpp"
#include "session/ble/cert_link_sources.hpp"
#include "session/ble/hub_rows.hpp"
#include "session/nearby_send/nearby_send_service.hpp"
#include "session/pair_state/ble_lines.hpp"
#include "session/peers/peers_service.hpp"
#include "session/receive_drivers/ble_lines.hpp"
#include "session/receive_drivers/receive_drivers.hpp"

namespace pn::core_session {

namespace {

// Gives the BLE service its few calls into the program. The session is locked afresh in each call
// that needs it and released at its end; when it is gone, notices are dropped and lookups find
// nothing.
class SessionBleContext final : public ble_service::BleContext {
 public:
  explicit SessionBleContext(std::weak_ptr<CoreSession> s) : s_(std::move(s)) {}

  void settings_changed() override {
    if (auto s = s_.lock()) s->notify_settings_changed();
  }
  // Tells how long the app has been in the background, or nothing when no edge is recorded or the
  // last one is not a background edge. With an edge stamped 5000 and the table's clock at 12000
  // the answer is 7000. The session is not needed for this.
  std::optional<std::int64_t> background_for_ms() override {
    auto edge = app_lifecycle::current_edge();
    if (!edge || edge->state != sm::AppLifecycleSpec::State::Background) return std::nullopt;
    // The edge is stamped on the table's clock.
    return sm::app_lifecycle_table().clock().monotonic_ms() - edge->since_ms;
  }
  // Nothing comes back both when the session is gone and when no friend matches; a match carries
  // the pair on in its order.
  std::optional<wires::ble::FriendDialMatch> match_friend_tag(const std::string& tag) override {
    auto s = s_.lock();
    if (!s) return std::nullopt;
    auto m = friend_lan::match_friend_sighting(*s, {tag}, ble_service::kFriendDialLabel);
    if (!m) return std::nullopt;
    return wires::ble::FriendDialMatch{m->first, m->second};
  }
  // The lock on the map is a temporary of this one statement, so it is released as soon as the
  // insert is done.
  void prove_device_account(const std::string& device_id, const std::string& account_id) override {
    if (auto s = s_.lock()) s->proven_device_accounts.lock()->insert(device_id, account_id);
  }
  void sighting(const std::string& conn_id, const std::array<std::uint8_t, 8>& token, std::int16_t rssi,
                bool visible_beacon) override {
    if (auto s = s_.lock()) unified::resolve_unified_device(*s, token, conn_id, rssi, visible_beacon);
  }
  // Passes the shared pointer itself, not a reference to the session, as on_control_wire_up()
  // takes shared ownership.
  void wire_up(const std::string& device_id, bool sibling_authenticated) override {
    if (auto s = s_.lock()) unified::on_control_wire_up(s, device_id, sibling_authenticated);
  }
  // The task runs among the session's tracked ones. With the session gone it is destroyed
  // unstarted, since an awaitable does nothing until it is spawned.
  void spawn(boost::asio::awaitable<void> task) override {
    if (auto s = s_.lock()) s->spawn_tracked(std::move(task));
  }

 private:
  const std::weak_ptr<CoreSession> s_;
};

}  // namespace

// The rows get a context of their own, apart from the one make_ble_service() creates; that is
// harmless because a context holds no state beyond its weak pointer.
std::shared_ptr<ble_service::DeviceRows> make_ble_device_rows(std::weak_ptr<CoreSession> session,
                                                              std::shared_ptr<unified::UnifiedHub> hub,
                                                              std::shared_ptr<Clock> clock) {
  return std::make_shared<ble_service::HubRows>(std::move(hub), std::make_shared<SessionBleContext>(std::move(session)),
                                                std::move(clock));
}

// Gathers the session's handles into one BleParts and builds the service from it. The rows and the
// book are passed in, so the service shares them with whoever else holds them.
std::shared_ptr<ble_service::BleService> make_ble_service(CoreSession& s,
                                                          std::shared_ptr<ble_service::DeviceRows> rows,
                                                          std::shared_ptr<wires::ble::LinkBook> book) {
  // The session must already be owned by a shared_ptr: before that weak_from_this() is empty, and
  // the context would act as if the session were gone.
  auto context = std::make_shared<SessionBleContext>(s.weak_from_this());
  ble_service::BleParts parts;
  parts.context = context;
  // The certificate links use the same context object as the service itself.
  parts.cert_links = std::make_shared<ble_service::CertLinkSources>(s.identity_manager_handle(), s.peers_handle(),
                                                                    context, s.clock_handle());
  parts.identity = s.identity_manager_handle();
  parts.rows = std::move(rows);
  parts.peers = peers::views_of(s.peers_handle());
  parts.book = std::move(book);
  parts.control = s.control;
  parts.salt_adverts = s.salt_adverts();
  parts.mirrors = s.peer_mirrors;
  parts.transfers = s.peer_transfers;
  parts.quick = s.quick_share();
  // The same replay cache the friend-dial gate asks, so an id seen on one path counts as seen on
  // the other.
  parts.hello_replay = s.receive_drivers().hello_replay();
  parts.runtime = s.runtime_;
  parts.clock = s.clock_handle();
  return std::make_shared<ble_service::BleService>(std::move(parts));
}

// Puts two handlers on the wire's router, each registered under its handler interface: pair state
// first, then transfers. The wire must exist by now, as the router is reached through
// s.ble_control.
void route_ble_lines(CoreSession& s, const std::shared_ptr<ble_service::DeviceRows>& rows) {
  auto& lines = s.ble_control->lines();
  // The handler sits on a wire the session holds, so it keeps the engine and the session weakly; a
  // strong session pointer in the lambda would close a cycle and the session would not be freed.
  lines.handle<wires::ble::PairStateHandler>(std::make_shared<pair_state::BleLines>(
      s.pair_state_engine().weak_from_this(), rows, [weak = s.weak_from_this()](boost::asio::awaitable<void> task) {
        if (auto session = weak.lock()) session->spawn_tracked(std::move(task));
      }));
  receive_drivers::BleLineParts transfers;
  // The receive drivers, the pair-state engine and the nearby sends are handed over as weak
  // pointers, so this handler does not prolong their lives.
  transfers.receive = s.receive_drivers().weak_from_this();
  transfers.identity = s.identity_manager_handle();
  transfers.control = s.control;
  transfers.transfers = s.peer_transfers;
  transfers.pairing = s.pairing;
  transfers.quick = s.quick_share();
  transfers.relations = s.peers_handle();
  transfers.pair_state = s.pair_state_engine().weak_from_this();
  transfers.sends = s.nearby_send().weak_from_this();
  transfers.wire = s.ble_control;
  lines.handle<wires::ble::TransferHandler>(std::make_shared<receive_drivers::BleLines>(std::move(transfers)));
}

}  // namespace pn::core_session

#include "wires/ble/service.hpp"

#include <algorithm>

#include "domain/crypto/encoding.hpp"
#include "domain/crypto/primitives.hpp"
#include "domain/sm/phase_listener.hpp"
#include "obs/log/log.hpp"
#include "obs/log/targets.hpp"
#include "obs/metrics/metric_names.hpp"
#include "obs/metrics/metrics.hpp"

namespace pn::wires::ble {

namespace {

// The radio's reports, forwarded while the service lives.
class Forwarder final : public BleRadioListener {
 public:
  explicit Forwarder(std::weak_ptr<BleControlService> s) : s_(std::move(s)) {}
  void on_connected(const std::string& c, bool central, std::uint32_t mtu) override {
    if (auto s = s_.lock()) s->handle_link_event(c, c, central, static_cast<std::uint16_t>(std::min(mtu, 0xFFFFU)));
  }
  void on_frame(const std::string& c, std::span<const std::uint8_t> f) override {
    if (auto s = s_.lock()) (void)s->on_frame(c, f);
  }
  void on_link_lost(const std::string& c) override {
    if (auto s = s_.lock()) s->on_link_lost(c);
  }
  void on_dial_failed(const std::string& c) override {
    if (auto s = s_.lock()) s->on_dial_failed(c);
  }
  void on_frame_discarded(const std::string& c) override {
    if (auto s = s_.lock()) s->on_frame_discarded(c);
  }
  void on_sighting(const std::string& c, std::span<const std::uint8_t> b, std::int16_t rssi) override {
    if (auto s = s_.lock()) s->on_sighting(c, b, rssi);
  }
  void on_scan_state(bool running) override {
    if (auto s = s_.lock()) s->log_scan_state(running);
  }
  void on_radio_phase(std::uint8_t phase) override;
  void on_radio_caps(BleRadioCapsReport caps) override {
    if (auto s = s_.lock()) s->on_radio_caps(caps);
  }
  void on_advertising_outcome(bool advertising) override {
    if (auto s = s_.lock()) s->report_advertising_outcome(advertising);
  }
  void on_advertiser_reset() override {
    if (auto s = s_.lock()) s->reset_advertiser_state();
  }
  std::shared_ptr<BleWireHost> host;

 private:
  std::weak_ptr<BleControlService> s_;
};

void Forwarder::on_radio_phase(std::uint8_t phase) {
  if (!s_.expired() && host) host->radio_availability(phase, "ble-radio-phase");
}

bool can_serve_peripheral(const BleRadioCapsReport& c) { return c.usable != 0 && c.peripheral != 0; }

}  // namespace

Result<Visibility> parse_visibility_mode(std::string_view text) {
  if (text == "everyone") return Visibility::Everyone;
  if (text == "contacts-only") return Visibility::ContactsOnly;
  if (text == "off") return Visibility::Off;
  return fail(ErrorKind::InvalidArgument, "unknown ble visibility mode: {}", text);
}

std::array<std::uint8_t, 8> visible_tag(const std::array<std::uint8_t, 32>& device_key) {
  static constexpr std::string_view kLabel = "pellun/ble-visible/v1";
  const auto d = crypto::sha256({crypto::ByteView(device_key.data(), device_key.size()),
                                 crypto::ByteView(reinterpret_cast<const std::uint8_t*>(kLabel.data()), kLabel.size())});
  std::array<std::uint8_t, 8> tag{};
  std::copy_n(d.begin(), 8, tag.begin());
  return tag;
}

std::shared_ptr<BleControlService> BleControlService::create(LinkHosts hosts, std::shared_ptr<SafeRuntime> runtime,
                                                             std::shared_ptr<Clock> clock, BleTimings timings) {
  return std::make_shared<BleControlService>(std::move(hosts), std::move(runtime), std::move(clock), timings);
}

BleControlService::BleControlService(LinkHosts hosts, std::shared_ptr<SafeRuntime> runtime,
                                     std::shared_ptr<Clock> clock, BleTimings timings)
    : book_(std::move(hosts.book)),
      conns_(hosts.conns ? std::move(hosts.conns) : std::make_shared<BleConnTable>(book_)),
      peers_(std::move(hosts.peers)),
      host_(std::move(hosts.host)),
      runtime_(std::move(runtime)),
      clock_(std::move(clock)),
      timings_(timings) {}

void BleControlService::pending_link_up(const std::string& pairing_id, const std::string& conn) {
  if (auto quick = lines_.handler<QuickShareHandler>(); quick && quick->scan_link_up(pairing_id, conn)) return;
  if (auto pairing = lines_.handler<PairingHandler>()) pairing->pairing_link_up(pairing_id, conn);
}

void BleControlService::pending_failed(const std::string& pairing_id, const PnError& error) {
  // A refused rendezvous dial waits for the next sighting of its token.
  if (auto quick = lines_.handler<QuickShareHandler>(); quick && quick->scan_dial_failed(pairing_id, error)) return;
  if (auto pairing = lines_.handler<PairingHandler>()) pairing->pending_pairing_failed(pairing_id, error);
}

void BleControlService::async_stop() {
  if (auto f = std::exchange(*sweep_stop_.lock(), nullptr)) f->store(true);
  if (auto watch = std::exchange(*net_watch_.lock(), nullptr)) watch->stop();
  std::vector<JoinHandle<void>> tasks = std::move(*tasks_.lock());
  for (auto& t : tasks) t.abort();
}

void BleControlService::spawn_task(boost::asio::awaitable<void> task) {
  auto handle = runtime_->spawn(std::move(task));
  auto tasks = tasks_.lock();
  std::erase_if(*tasks, [](const JoinHandle<void>& h) { return h.is_finished(); });
  tasks->push_back(std::move(handle));
}

// ---- the radio ----------------------------------------------------------------------

void BleControlService::set_radio(std::shared_ptr<BleRadio> radio) {
  auto fresh = std::make_shared<BlePlane>();
  fresh->router = std::make_shared<BleRouter>(radio);
  fresh->radio = std::move(radio);
  std::shared_ptr<BlePlane> old;
  {
    auto slot = plane_.lock();
    old = std::exchange(*slot, std::move(fresh));
  }
  conns_->clear();
}

std::shared_ptr<BlePlane> BleControlService::plane() { return *plane_.lock(); }

std::shared_ptr<BleRadio> BleControlService::radio() {
  auto p = plane();
  return p ? p->radio : nullptr;
}

std::shared_ptr<BleRadioListener> BleControlService::radio_listener() {
  auto f = std::make_shared<Forwarder>(weak_from_this());
  f->host = host_;
  return f;
}

Visibility BleControlService::visibility() { return *visibility_.lock(); }

void BleControlService::apply_radio_actions(const std::shared_ptr<BleRadio>& radio, const RadioActions& actions,
                                            Visibility vis, const std::vector<std::uint8_t>& beacon) {
  if (!radio) return;
  for (auto a : actions) {
    Status r;
    switch (a) {
      case RadioAction::StopScan: r = radio->stop_scan(); break;
      case RadioAction::StartScan: r = radio->start_scan(); break;
      case RadioAction::StopAdvertising: r = radio->stop_advertising(); break;
      case RadioAction::StartAdvertising:
        if (vis != Visibility::Off) r = radio->start_advertising(beacon);
        break;
    }
    (void)r;  // a radio that cannot queue has stopped; the next step meets it
  }
}

std::optional<std::uint64_t> BleControlService::queue_radio_step(BleRoleState& r, std::shared_ptr<BleRadio> radio,
                                                                RadioActions actions, Visibility vis,
                                                                std::vector<std::uint8_t> beacon) {
  if (!radio || actions.empty()) return std::nullopt;
  r.radio_steps.push_back([this, radio = std::move(radio), actions = std::move(actions), vis,
                           beacon = std::move(beacon)] { apply_radio_actions(radio, actions, vis, beacon); });
  if (r.radio_turn) return std::nullopt;
  r.radio_turn = true;
  radio_turns_.fetch_add(1);
  return r.serial;
}

void BleControlService::run_radio_turn(std::uint64_t serial) {
  for (;;) {
    std::function<void()> step;
    {
      auto role = role_.lock();
      // A state the plane's stop or a new start replaced keeps its steps.
      if (!*role || (*role)->serial != serial) break;
      if ((*role)->radio_steps.empty()) {
        (*role)->radio_turn = false;
        break;
      }
      step = std::move((*role)->radio_steps.front());
      (*role)->radio_steps.pop_front();
    }
    step();
  }
  if (radio_turns_.fetch_sub(1) == 1) radio_turns_.notify_all();
}

// ---- the commands -------------------------------------------------------------------

Status BleControlService::start_plane(const std::string& mode_text) {
  auto mode = parse_visibility_mode(mode_text);
  if (!mode) return fail(mode.error());
  auto radio = this->radio();
  if (!radio) return fail(ErrorKind::InvalidArgument, "ble radio not registered (set_ble_radio first)");
  const BleRadioCapsReport caps = radio->capabilities();
  *caps_.lock() = caps;
  host_->radio_availability(radio->availability(), "ble-caps");
  *advertising_up_->lock() = std::nullopt;
  *scanning_up_->lock() = std::nullopt;
  restart_budget_.store(3);
  const auto beacon = beacon_payload();
  BleRoleState fresh(clock_, radio->max_central_links(), can_serve_peripheral(caps), caps.central, caps.multi_role != 0);
  fresh.serial = role_serial_.fetch_add(1) + 1;
  if (auto r = radio->start_scan(); !r) return r;
  if (fresh.advertise_when_idle && *mode != Visibility::Off)
    if (auto r = radio->start_advertising(beacon); !r) return r;
  {
    std::optional<BleRoleState> old;
    auto role = role_.lock();
    old = std::exchange(*role, std::move(fresh));
  }
  *visibility_.lock() = *mode;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  if (auto old = std::exchange(*sweep_stop_.lock(), stop)) old->store(true);
  spawn_task(run_sweeper(weak_from_this(), clock_, std::chrono::milliseconds(timings_.sweep_period_ms), stop));
  auto watch = std::make_shared<NetChangeTask>(std::weak_ptr<NetChangeContext>(shared_from_this()));
  watch->start(*runtime_);
  if (auto old = std::exchange(*net_watch_.lock(), std::move(watch))) old->stop();
  host_->settings_changed();
  log::info(log_targets::wire_ble,
            {{"visibility", mode_text}, {"advertise", fresh.advertise_when_idle ? "true" : "false"}},
            "the BLE control plane is started: scanning, and advertising when the radio can serve the peripheral "
            "role");
  return {};
}

Status BleControlService::stop_plane() {
  if (auto f = std::exchange(*sweep_stop_.lock(), nullptr)) f->store(true);
  if (auto watch = std::exchange(*net_watch_.lock(), nullptr)) watch->stop();
  *advertising_up_->lock() = std::nullopt;
  *scanning_up_->lock() = std::nullopt;
  restart_budget_.store(3);
  // The role state goes too: nothing would sweep its dials any more, so an
  // unanswered dial would hold its peer's slot and the scan pause for good.
  {
    std::optional<BleRoleState> old;
    auto role = role_.lock();
    old = std::exchange(*role, std::nullopt);
  }
  host_->settings_changed();
  // The steps of the state just ended that are on their way to the radio go
  // first: the stop must not be undone by one of them.
  for (auto n = radio_turns_.load(); n != 0; n = radio_turns_.load()) radio_turns_.wait(n);
  auto radio = this->radio();
  if (!radio) return {};
  if (auto r = radio->stop_scan(); !r) return r;
  return radio->stop_advertising();
}

bool BleControlService::plane_started() { return role_.lock()->has_value(); }
std::optional<bool> BleControlService::is_advertising_up() { return *advertising_up_->lock(); }
std::optional<bool> BleControlService::is_scanning_up() { return *scanning_up_->lock(); }
std::optional<BleRadioCapsReport> BleControlService::caps() { return *caps_.lock(); }

// Two paired devices that see each other would dial each other at once, and
// both links would carry the same conn ids; the greater token lets the other
// dial, as a cross-connect's tie-break keeps that one's link. Only while its
// own identity beacon can be on the air, though: a peer that cannot see this
// device never dials it, and one of the two must.
bool BleControlService::yields_dial(const std::string& peer_token) {
  // Caps not reported yet are no reason to dial: both sides would, at start.
  if (visibility() == Visibility::Off || advertised_token()) return false;
  if (auto c = caps(); c && !can_serve_peripheral(*c)) return false;
  // A joiner finds an open enrollment offer by this device's advert, which a
  // link this device dialled would take off the air on a single-role radio.
  if (auto enroll = lines_.handler<EnrollmentHandler>(); enroll && enroll->offering_over_ble()) return true;
  auto key = peers_->device_key();
  return key && encoding::to_hex(visible_tag(*key)) > peer_token;
}

bool BleControlService::can_advertise() {
  if (!plane_started()) return false;
  if (visibility() == Visibility::Off) return false;
  auto c = caps();
  return c && can_serve_peripheral(*c);
}

void BleControlService::set_discovery_listener(std::shared_ptr<BleDiscoveryListener> listener) {
  std::shared_ptr<BleDiscoveryListener> old = std::exchange(*discovery_listener_.lock(), std::move(listener));
}

std::size_t BleControlService::demote_links(std::string_view cause) {
  auto role = role_.lock();
  if (!*role) return 0;
  std::vector<std::string> keys;
  for (const auto& [k, row] : (*role)->links.rows()) keys.push_back(k);
  std::size_t moved = 0;
  for (const auto& k : keys) moved += (*role)->links.demote(k, cause) ? 1 : 0;
  return moved;
}

std::size_t BleControlService::apply_net_cost_changed() { return demote_links("net-cost-changed"); }

std::vector<std::uint8_t> BleControlService::beacon_payload() {
  {
    // A rendezvous token on the air replaces the identity beacon.
    auto r = rendezvous_.lock();
    if (r->advertising) return {r->advertised_token.begin(), r->advertised_token.end()};
  }
  auto key = peers_->device_key();
  if (!key) return {};
  const auto tag = visible_tag(*key);
  std::vector<std::uint8_t> out{0x02};
  out.insert(out.end(), tag.begin(), tag.end());
  return out;
}

Status BleControlService::register_pending_pairing(const std::string& peer, PendingBlePairing pairing) {
  auto table = pending_pairings_.lock();
  if (!table->contains(peer) && table->size() >= kPendingPairingCap)
    return fail(ErrorKind::Transport, "too many pending BLE pairings (cap {})", kPendingPairingCap);
  (*table)[peer] = std::move(pairing);
  return {};
}

std::optional<PendingBlePairing> BleControlService::take_pending_pairing(const std::string& peer) {
  auto table = pending_pairings_.lock();
  auto it = table->find(peer);
  if (it == table->end()) return std::nullopt;
  auto out = std::move(it->second);
  table->erase(it);
  return out;
}

void BleControlService::remember_dial_address(const std::string& peer_id, const std::string& address) {
  remember_peer(peer_id, address);
  record_dialed(peer_id, address);
}

// ---- radio reports: sightings, scan, caps, advertising --------------------------------

void BleControlService::on_sighting(const std::string& conn, std::span<const std::uint8_t> beacon, std::int16_t rssi) {
  const auto sighted = sighted_token(beacon);
  if (!sighted) {
    log::debug(log_targets::wire_ble, {{"conn", conn.substr(0, 16)}, {"err", sighted.error().display()}},
               "a BLE sighting was refused");
    return;
  }
  const bool visible_mark = sighted->marked;
  const std::array<std::uint8_t, 8> token = sighted->token;
  if (auto key = peers_->device_key(); key && visible_tag(*key) == token) return;
  if (rendezvous_sighting(conn, token)) return;
  host_->resolve_sighting(conn, token, rssi, visible_mark);
  // A trusted peer's beacon: its address to dial, and a reconnect when no link is up.
  if (visible_mark)
    if (auto peer = peers_->peer_of_beacon(token)) {
      remember_dial_address(*peer, conn);
      if (!yields_dial(encoding::to_hex(token))) kick_peer(*peer);
    }
  std::shared_ptr<BleDiscoveryListener> listener = *discovery_listener_.lock();
  if (listener) listener->on_device_found(BleDeviceSighting{conn, {token.begin(), token.end()}, rssi});
}

void BleControlService::log_scan_state(bool up) {
  {
    auto flag = scanning_up_->lock();
    if (*flag == up) return;
    *flag = up;
  }
  if (up)
    log::debug(log_targets::wire_ble, "the platform reports a scan is running");
  else
    log::warn(log_targets::wire_ble, "the platform REFUSED to scan: nothing this device is looking for can be found");
  host_->settings_changed();
}

void BleControlService::on_radio_caps(BleRadioCapsReport caps) {
  *caps_.lock() = caps;
  host_->radio_availability(0, "ble-caps");
  auto role = role_.lock();
  if (!*role) return;
  // Each byte from its own flag: several links come only with the radio's
  // multi-role flag, never from the flags that say it can serve.
  (*role)->advertise_when_idle = can_serve_peripheral(caps);
  (*role)->caps_byte = caps.central;
  (*role)->multi_link = caps.multi_role != 0;
  (*role)->rendezvous_armed = false;
  (*role)->rendezvous_advertising = false;
  (*role)->rendezvous_role = 0;
}

void BleControlService::report_advertising_outcome(bool advertising) {
  if (advertising) {
    bool was = false;
    {
      auto flag = advertising_up_->lock();
      was = *flag == true;
      *flag = true;
    }
    restart_budget_.store(3);
    log::debug(log_targets::wire_ble, "the platform reports advertising is on the air");
    if (!was) {
      host_->settings_changed();
      if (auto quick = lines_.handler<QuickShareHandler>()) quick->advertiser_changed(true);
    }
    return;
  }
  if (visibility() != Visibility::Off) {
    std::uint32_t budget = restart_budget_.load();
    while (budget > 0 && !restart_budget_.compare_exchange_weak(budget, budget - 1)) {
    }
    if (budget > 0) {
      if (auto radio = this->radio()) (void)radio->start_advertising(beacon_payload());
      log::warn(log_targets::wire_ble,
                "the platform refused to advertise — restarting our own advertiser and waiting for its next answer");
      return;
    }
  }
  bool was = false;
  {
    auto flag = advertising_up_->lock();
    was = *flag == true;
    *flag = false;
  }
  log::warn(log_targets::wire_ble, "the platform GAVE UP advertising: nothing this device shows can be seen");
  if (was) host_->settings_changed();
  if (auto quick = lines_.handler<QuickShareHandler>()) quick->advertiser_changed(false);
}

void BleControlService::reset_advertiser_state() {
  *advertising_up_->lock() = std::nullopt;
  restart_budget_.store(3);
}

void BleControlService::on_frame_discarded(const std::string& conn) {
  log::warn(log_targets::wire_ble, {{"conn", conn.substr(0, 8)}, {"reason", "no-link"}},
            "the radio DISCARDED a control frame this device believed it had sent");
  auto p = plane();
  if (!p) return;
  if (p->router->has(conn) || conns_->lock()->contains(conn)) host_->control_wire_down(conn);
}

// ---- lookups --------------------------------------------------------------------------

std::string BleControlService::peer_for_conn(const std::string& conn) {
  if (auto peer = book_->peer_for_conn(conn)) return *peer;
  return conn;
}

std::shared_ptr<BleRawConn> BleControlService::raw_conn(const std::string& conn) {
  if (!plane()) return nullptr;
  return conns_->find(conn);
}

bool BleControlService::has_conn(const std::string& conn) { return raw_conn(conn) != nullptr; }

bool BleControlService::has_live_link(const std::string& peer_id) { return plane() && conns_->has_live_link(peer_id); }

bool BleControlService::peer_has_inbound_link(const std::string& peer_id) {
  auto role = role_.lock();
  return *role && (*role)->links.inbound_live(peer_id);
}

std::vector<BleRouter::ConnView> BleControlService::conns() {
  auto p = plane();
  return p ? p->router->conns() : std::vector<BleRouter::ConnView>{};
}

std::optional<PeekedSaltAdvert> BleControlService::peeked_seal_salt(const std::string& conn) {
  auto p = plane();
  return p ? p->router->peeked_seal_salt(conn) : std::nullopt;
}

std::map<std::string, BleLinkRow> BleControlService::link_rows() {
  auto role = role_.lock();
  return *role ? (*role)->links.rows() : std::map<std::string, BleLinkRow>{};
}

void BleControlService::replay_link_phases() {
  // Under the lock, so no change of a row is published before its replay.
  auto role = role_.lock();
  if (!*role) return;
  for (const auto& [key, row] : (*role)->links.rows()) sm::publish_link_state(key, std::string(link_phase_text(row.state)));
}

Status BleControlService::on_frame(const std::string& conn, std::span<const std::uint8_t> frame) {
  auto p = plane();
  if (!p) return fail(ErrorKind::Transport, "ble not started (no radio)");
  auto outcome = p->router->on_frame(conn, frame);
  if (!outcome) {
    log::debug(log_targets::wire_ble, {{"conn", conn.substr(0, 16)}, {"err", outcome.error().display()}},
               "a BLE frame was refused");
    return fail(outcome.error());
  }
  if (outcome->kind == FrameOutcome::Kind::QueueFull) {
    log::warn(log_targets::wire_ble, {{"conn", conn.substr(0, 16)}, {"cap", std::to_string(kInboundLineCap)}},
              "tearing down a BLE conn whose reader fell behind: its inbound line queue is full");
    obs::metrics::increment(metric::kBleInboundQueueOverflows);
    teardown_control_wire(conn, true);
  }
  return {};
}

}  // namespace pn::wires::ble

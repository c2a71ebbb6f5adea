/*
 * Joins the Bluetooth wire service to the rest of the session. Calls from the session go down to
 * the wire, which reports back through Host to the device list, the control service, the mirrors
 * and the settings. Peers are named by key on the session's side and by link handle on the wire's,
 * so the send methods first ask the shared book for the peer's handle and give up when there is
 * none. The certificate links are attached to the wire's lines at construction, before start() can
 * run them.
 */
#include "session/ble/ble_service.hpp"

#include <fmt/format.h>

#include "domain/crypto/encoding.hpp"
#include "domain/sm/tables.hpp"
#include "obs/log/log.hpp"
#include "services/control/mirror_registry.hpp"
#include "services/control/own_salt_advert.hpp"
#include "services/control/service.hpp"
#include "session/ble/link_peers.hpp"
#include "wires/ble/line_transport.hpp"

namespace pn::ble_service {

// The program around the link: the control seal, the device list, the page.
class BleService::Host final : public wires::ble::BleWireHost {
 public:
  // Copies the shared pointers out of the parts, so the host keeps those services alive itself and
  // needs no pointer back to BleService.
  explicit Host(const BleParts& parts)
      : context_(parts.context), rows_(parts.rows), control_(parts.control), salt_adverts_(parts.salt_adverts),
        mirrors_(parts.mirrors), clock_(parts.clock) {}

  std::optional<ControlMessage> seal_salt_advert(const std::string& peer_key) override {
    // The adverts are optional: without them the link simply gets no salt message to send.
    if (!salt_adverts_) return std::nullopt;
    return ControlMessage(salt_adverts_->for_peer(peer_key));
  }
  void seed_seal_salt(const std::string& peer_id, std::span<const std::uint8_t> salt) override {
    control_->salt_for_peer(peer_id, crypto::ByteView(salt));
  }
  bool install_mirror_wire(const std::string& peer_id, std::shared_ptr<wires::ble::BleRawConn> raw) override {
    // A wire is offered only to a peer with a live mirror engine. Otherwise the raw connection is
    // not wrapped and false tells the link it was not taken.
    if (mirrors_->live_engines(peer_id).empty()) return false;
    return mirrors_->offer_ble_wire(peer_id, wires::ble::line_transport(std::move(raw)));
  }
  std::optional<std::string> peer_ble_token(const std::string& handle) override { return rows_->ble_token(handle); }
  void resolve_sighting(const std::string& conn_id, const std::array<std::uint8_t, 8>& token, std::int16_t rssi,
                        bool visible_beacon) override {
    rows_->sighting(conn_id, token, rssi, visible_beacon);
  }
  void control_wire_down(const std::string& conn_or_peer) override { rows_->wire_down(conn_or_peer); }
  void reconnect_state(const std::string& peer_id, std::optional<std::string_view> failure) override {
    rows_->row_state(peer_id, failure);
  }
  void settings_changed() override { context_->settings_changed(); }
  void radio_availability(std::uint8_t value, std::string_view cause) override {
    using State = sm::RadioAvailSpec::State;
    const bool phase = cause == sm::radio_cause::kBleRadioPhase;
    // A radio phase is 0 when powered on; the capability answer 1 when usable.
    const State state = (phase ? value == 0 : value != 0) ? State::Available : State::Off;
    sm::radio_avail_update(sm::radio_avail_table(), sm::radio_lane::kBle, state, !phase, cause);
  }
  std::optional<std::int64_t> background_since_ms() override {
    auto held = context_->background_for_ms();
    if (!held) return std::nullopt;
    // Turns a duration into a start time on the monotonic clock: 5000 ms in the background at
    // clock 60000 gives 55000. Nothing is returned when the context reports no background time.
    return clock_->monotonic_ms() - *held;
  }

 private:
  const std::shared_ptr<BleContext> context_;
  const std::shared_ptr<DeviceRows> rows_;
  const std::shared_ptr<ControlService> control_;
  const std::shared_ptr<control::SaltAdverts> salt_adverts_;
  const std::shared_ptr<PeerMirrorRegistry> mirrors_;
  const std::shared_ptr<Clock> clock_;
};

// parts_ must be declared before wire_, and wire_ before cert_links_, because each initialiser
// reads the members set ahead of it.
BleService::BleService(BleParts parts)
    : parts_(std::move(parts)),
      wire_(wires::ble::BleControlService::create(
          wires::ble::LinkHosts{
              parts_.book,
              std::make_shared<LinkPeersOf>(parts_.identity, parts_.peers, parts_.transfers, parts_.rows),
              std::make_shared<Host>(parts_), parts_.conns},
          parts_.runtime, parts_.clock, parts_.timings)),
      cert_links_(std::make_shared<CertLinks>(
          CertLinkParts{parts_.cert_links, parts_.peers.relations, parts_.book, parts_.rows, parts_.control,
                        parts_.quick, parts_.hello_replay, parts_.clock},
          wire_)) {
  // The certificate hellos and friend dials are this service's own lines.
  wire_->lines().handle<wires::ble::CertLinkHandler>(cert_links_);
}

void BleService::start() {
  stopped_.store(false);
  wire_->start();
}

void BleService::async_stop() {
  // Set before the wire stops, so a retry_connect that reads the flag from here on starts no dial.
  stopped_.store(true);
  wire_->async_stop();
}

void BleService::set_radio(std::shared_ptr<BleRadio> radio) { wire_->set_radio(std::move(radio)); }

std::shared_ptr<BleRadio> BleService::radio() { return wire_->radio(); }

std::shared_ptr<BleRadioListener> BleService::radio_listener() { return wire_->radio_listener(); }

Status BleService::retry_connect(const std::string& device_key) {
  // Trust is checked ahead of the stopped flag, so an untrusted key is an error even when stopped;
  // a trusted one then returns success without dialling.
  if (!parts_.peers.relations->ble_trust(device_key))
    return fail(PnError::invalid_argument(fmt::format("retry_connect: '{}' is not a device we may dial", device_key)));
  if (stopped_.load()) return {};
  wire_->reset_peer(device_key);
  wire_->kick_peer(device_key);
  return {};
}

outbound::RungOutcome BleService::open_rung(const std::string& peer, bool has_record) {
  // Skipped means Bluetooth was no candidate, for want of a record or a handle; NotOpened means it
  // was tried and carries the wire's error.
  if (!has_record || !parts_.book->ble_handle_for_peer(peer)) return outbound::Skipped{};
  auto wire = wire_->open_transfer_wire(peer);
  if (!wire) return outbound::NotOpened{std::move(wire.error())};
  return outbound::Opened{
      outbound::ControlAnchor{outbound::AnchorClass::Ble, std::move(*wire), parts_.book->ble_handle_for_peer(peer)}};
}

bool BleService::vouches(const std::string& peer) {
  auto handle = parts_.book->ble_handle_for_peer(peer);
  if (!handle) return false;
  // Either kind of link is enough, so a peer just paired is vouched for before it has an
  // authenticated link.
  return wire_->handle_has_live_auth_link(*handle) || wire_->handle_has_post_pairing_link(*handle);
}

void BleService::accept_salt_advert(const std::string& peer) {
  auto handle = parts_.book->ble_handle_for_peer(peer);
  if (!handle) return;
  auto peeked = wire_->peeked_seal_salt(*handle);
  if (!peeked) return;
  control::SealSaltAdv adv;
  // The link holds the salt as raw bytes while the advert carries it as hex text. A refusal by the
  // control service is only logged, and the caller gets no sign of it.
  adv.salt = encoding::to_hex(peeked->salt);
  adv.mac = peeked->mac;
  adv.fresh = peeked->fresh;
  if (auto ok = parts_.control->accept_salt_advert(peer, adv); !ok)
    log::debug("pn::svc::nearby", {{"error", ok.error().display()}},
               "nearby send: the BLE link's seal-salt advert was refused");
}

}  // namespace pn::ble_service

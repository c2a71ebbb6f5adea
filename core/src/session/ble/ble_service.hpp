#pragma once
// Bluetooth LE as a service of the core session: the control wire's link
// layer (`wires/ble`) built over what this device and its peers are, the
// certificate authentication of its links (with the friend dial), the
// radio's slot, the page's "reconnect now" and what a send asks of a link.
// The subsystems that serve a link's lines register their handlers with its
// router (`lines()`).

#include <atomic>
#include <memory>
#include <string>

#include "domain/pn_error.hpp"
#include "identity/manager.hpp"
#include "platform/async_runtime/safe_runtime.hpp"
#include "platform/clock/clock.hpp"
#include "ports/ble_radio.hpp"
#include "ports/ble_radio_listener.hpp"
#include "session/ble/cert_links.hpp"
#include "session/ble/context.hpp"
#include "session/ble/device_rows.hpp"
#include "session/ble/send_links.hpp"
#include "services/control/own_salt_advert.hpp"
#include "session/peers/peers.hpp"
#include "wires/ble/host.hpp"
#include "wires/ble/line_router.hpp"
#include "wires/ble/service.hpp"

namespace pn {
class PeerMirrorRegistry;
namespace sm {
class PeerTransferTable;
}
}  // namespace pn

namespace pn::ble_service {

// What the service is built over.
struct BleParts {
  std::shared_ptr<BleContext> context;
  std::shared_ptr<CertLinkContext> cert_links;
  std::shared_ptr<DeviceRows> rows;
  // This device's keys.
  std::shared_ptr<IdentityManager> identity;
  // Who a peer is, its pairing key and its device keys.
  peers::PeerViews peers;
  // Which conn is whose: the pairing service's book.
  std::shared_ptr<wires::ble::LinkBook> book;
  // The plane's raw conns over that book, which device discovery asks a link's liveness of.
  std::shared_ptr<wires::ble::BleConnTable> conns;
  // The control seal (salts, the links' keys) and each peer's mirror engines.
  std::shared_ptr<ControlService> control;
  // This device's seal-salt advert for a peer; none: a link hands none.
  std::shared_ptr<control::SaltAdverts> salt_adverts;
  std::shared_ptr<PeerMirrorRegistry> mirrors;
  // Whether a transfer with a peer is under way.
  std::shared_ptr<sm::PeerTransferTable> transfers;
  std::shared_ptr<quick_share::QuickShare> quick;
  std::shared_ptr<sessions::ReplayCache> hello_replay;
  std::shared_ptr<SafeRuntime> runtime;
  std::shared_ptr<Clock> clock;
  wires::ble::BleTimings timings{};
};

class BleService final : public SendLinks, public std::enable_shared_from_this<BleService> {
 public:
  explicit BleService(BleParts parts);
  BleService(const BleService&) = delete;
  BleService& operator=(const BleService&) = delete;

  void start();
  // The wire's sweeper, watchdogs and network watch end; the page's
  // reconnect asks nothing more of it.
  void async_stop();

  // The control wire: its plane, link table, dials and the lines of its links.
  const std::shared_ptr<wires::ble::BleControlService>& control() const { return wire_; }
  wires::ble::LineRouter& lines() { return wire_->lines(); }

  // ---- the radio ---------------------------------------------------------------------
  // An empty plane around the radio, replacing an earlier one.
  void set_radio(std::shared_ptr<BleRadio> radio);
  std::shared_ptr<BleRadio> radio();
  // Where the radio's reports go; it holds the wire weakly.
  std::shared_ptr<BleRadioListener> radio_listener();

  // ---- the page ----------------------------------------------------------------------
  // InvalidArgument "retry_connect: '{}' is not a device we may dial" for a
  // device this one does not trust; else its back-off is cleared and a dial
  // is asked for.
  Status retry_connect(const std::string& device_key);

  // ---- a send's link -----------------------------------------------------------------
  outbound::RungOutcome open_rung(const std::string& peer, bool has_record) override;
  bool vouches(const std::string& peer) override;
  void accept_salt_advert(const std::string& peer) override;
  void mark_exchange_stranded(const std::string& peer) override { wire_->mark_exchange_stranded(peer); }
  void drop_stranded_wire(const std::string& peer) override { wire_->drop_stranded_wire(peer); }

 private:
  class Host;

  const BleParts parts_;
  const std::shared_ptr<wires::ble::BleControlService> wire_;
  const std::shared_ptr<CertLinks> cert_links_;
  std::atomic<bool> stopped_{false};
};

}  // namespace pn::ble_service

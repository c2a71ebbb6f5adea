// Beginning a pairing from a scanned pairing code (the LAN dial when the
// code names an address, else a Bluetooth dial) and with a device seen over
// Bluetooth LE. This program has no Bluetooth LE dial: those arms answer as
// a device without a radio does.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "obs/log/log.hpp"
#include "runtime/core_session/ble_pairing.hpp"
#include "runtime/core_session/core_session.hpp"
#include "services/discovery/nearby/pairing_flow.hpp"
#include "services/discovery/unified/hub.hpp"
#include "services/pairing/live/receiver.hpp"
#include "services/pairing/live/sender.hpp"
#include "services/quick_share/link.hpp"
#include "transports/lan/control_net.hpp"

namespace pn {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr std::string_view kTarget = "pn::svc::pairing";

constexpr std::string_view kNoLaneForCode =
    "this pairing code carries no network address, so it can only be reached over Bluetooth — turn Bluetooth on, or "
    "ask for a code from a device on Wi-Fi";

}  // namespace

Result<std::string> CoreSession::begin_pairing_from_qr(const std::string& qr_text) {
  auto qr = nearby::parse_pairing_qr(qr_text);
  if (!qr) return fail(qr.error());
  if (auto addr = quick_share::parse_socket_addr(qr->a)) {
    auto hooks = nearby_lan().pairing_hooks();
    if (!hooks) return fail(PnError::internal("the pairing flow is not installed"));
    // The session must see the peer prove the key, certificate and nonce the code promised.
    auto id = nearby::sender_from_qr(qr_text, *hooks);
    if (!id) return fail(id.error());
    // An IPv4 peer is dialled on its control port, an IPv6 one at the port it came with.
    return nearby::spawn_nearby_dial(*hooks, *addr, *id);
  }
  const bool empty = qr->a.empty();
  log::warn(kTarget, {{"empty", empty ? "true" : "false"}},
            "scanned QR names no dialable network address — falling back to a Bluetooth dial derived from the code");
  // No Bluetooth LE link table exists in this program, so the fallback has no lane.
  PnError error = empty ? PnError(ErrorKind::NoRadioAvailable, std::string(kNoLaneForCode))
                        : PnError::invalid_argument("nearby pairing: bad QR address: invalid socket address syntax");
  log::warn(kTarget, {{"err", error.display()}}, "the Bluetooth fallback has no lane either — this scan cannot start");
  return fail(std::move(error));
}

Result<std::string> CoreSession::begin_pairing_over_ble(const std::string& device_id) {
  auto me = pairing_identity()->local_identity();
  if (!me) return fail(PnError::keystore("Nearby device identity unprovisioned (no device key / TLS cert)"));
  auto listener = pairing->listener();
  if (!listener) return std::unexpected(listener.error().to_pn_error());
  Result<std::string> radio_addr = fail(PnError::internal("unset"));
  {
    auto reg = unified_hub->registry.lock();
    radio_addr = nearby::ble_address_for_alias(*reg, device_id, clock_->monotonic_ms());
  }
  if (!radio_addr) return fail(radio_addr.error());
  auto session =
      pairing::new_session(pairing::PairingMode::Sas, *me, {*listener, clock_handle(), &pairing->sas_counter()});
  return core_session::start_pairing_over_ble(*this, *radio_addr, std::move(session));
}

}  // namespace pn

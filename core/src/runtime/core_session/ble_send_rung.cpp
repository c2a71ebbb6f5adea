#include "runtime/core_session/ble_send_rung.hpp"

#include "domain/crypto/encoding.hpp"
#include "obs/log/log.hpp"
#include "runtime/core_session/core_session.hpp"
#include "services/control/service.hpp"
#include "wires/ble/service.hpp"

namespace pn::core_session {

outbound::RungOutcome open_ble_rung(CoreSession& s, const std::string& peer, bool has_record) {
  if (!has_record || !s.pairing->ble_handle_for_peer(peer)) return outbound::Skipped{};
  if (!s.ble_control) return outbound::NotOpened{PnError::transport("ble not started (no radio)")};
  auto wire = s.ble_control->open_transfer_wire(peer);
  if (!wire) return outbound::NotOpened{std::move(wire.error())};
  return outbound::Opened{
      outbound::ControlAnchor{outbound::AnchorClass::Ble, std::move(*wire), s.pairing->ble_handle_for_peer(peer)}};
}

bool ble_vouches(CoreSession& s, const std::string& peer) {
  auto handle = s.pairing->ble_handle_for_peer(peer);
  if (!handle || !s.ble_control) return false;
  return s.ble_control->handle_has_live_auth_link(*handle) || s.ble_control->handle_has_post_pairing_link(*handle);
}

void accept_ble_salt_advert(CoreSession& s, const std::string& peer) {
  auto handle = s.pairing->ble_handle_for_peer(peer);
  if (!handle || !s.ble_control) return;
  auto peeked = s.ble_control->peeked_seal_salt(*handle);
  if (!peeked) return;
  control::SealSaltAdv adv;
  adv.salt = encoding::to_hex(peeked->salt);
  adv.mac = peeked->mac;
  adv.fresh = peeked->fresh;
  if (auto ok = s.control->accept_salt_advert(peer, adv); !ok)
    log::debug("pn::svc::nearby", {{"error", ok.error().display()}},
               "nearby send: the BLE link's seal-salt advert was refused");
}

}  // namespace pn::core_session

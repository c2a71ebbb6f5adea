/*
 * Answers the BLE wire's questions about peers, conns and handles from the pairing service's own
 * records and keeps none itself, so what pairing learns and what the wire learns end up in the
 * same place.
 */
#include "session/pairing/ble_link_book.hpp"

#include "services/pairing/pairing_service.hpp"

namespace pn::nearby_pairing {

std::optional<std::string> PairingLinkBook::peer_for_conn(const std::string& conn_id) {
  return pairing_->peer_for_conn(conn_id);
}

// The records run from peer to handle, so this direction scans them under the lock and returns the
// first peer that matches, or nothing.
std::optional<std::string> PairingLinkBook::peer_for_ble_handle(const std::string& handle) {
  auto handles = pairing_->ble_handles.lock();
  for (const auto& [peer, h] : *handles)
    if (h == handle) return peer;
  return std::nullopt;
}

std::optional<std::string> PairingLinkBook::ble_handle_for_peer(const std::string& peer_id) {
  return pairing_->ble_handle_for_peer(peer_id);
}

void PairingLinkBook::remember_link(const std::string& peer_handle, const std::string& peer_id,
                                    const std::string& conn_id) {
  pairing_->remember_conn_peer(peer_handle, peer_id);
  pairing_->remember_ble_handle(peer_id, conn_id);
}

void PairingLinkBook::remember_conn_peer(const std::string& conn_id, const std::string& peer_id) {
  pairing_->remember_conn_peer(conn_id, peer_id);
  // The link the peer dialled is its link here too.
  pairing_->remember_ble_handle(peer_id, conn_id);
}

}  // namespace pn::nearby_pairing

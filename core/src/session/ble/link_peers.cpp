/*
 * Answers a BLE link's questions about this device and its peers from the identity, the peers
 * views, the transfer table and the device rows. It keeps no state of its own, so an answer holds
 * for the moment of the call. Without an identity the own key and id come back empty.
 */
#include "session/ble/link_peers.hpp"

#include <algorithm>

#include "domain/crypto/encoding.hpp"
#include "domain/sm/peer_transfer.hpp"
#include "session/ble/cert_link_sources.hpp"
#include "wires/ble/service.hpp"

namespace pn::ble_service {

std::optional<std::array<std::uint8_t, 32>> LinkPeersOf::device_key() {
  auto identity = identity_.lock();
  if (!identity) return std::nullopt;
  auto id = identity->keystore()->nearby_identity();
  if (!id) return std::nullopt;
  std::array<std::uint8_t, 32> key{};
  std::copy_n(id->device_pub.data(), key.size(), key.begin());
  return key;
}

std::optional<std::string> LinkPeersOf::own_device_id() {
  auto identity = identity_.lock();
  if (!identity) return std::nullopt;
  auto id = identity->keystore()->device_id_hex();
  if (!id) return std::nullopt;
  return *id;
}

std::optional<std::array<std::uint8_t, 32>> LinkPeersOf::pairing_key(const std::string& peer_id) {
  return peers_.keys->pairing_key(peer_id);
}

wires::ble::PeerRelation LinkPeersOf::relation(const std::string& peer_id) {
  using R = wires::ble::PeerRelation;
  auto c = peers_.relations->classify(peer_id);
  if (!c) return R::None;
  switch (*c) {
    case peers::PeerClass::SameAccount: return R::OwnAccount;
    case peers::PeerClass::Friend: return R::Friend;
    case peers::PeerClass::Paired: return R::Paired;
  }
  return R::None;
}

bool LinkPeersOf::transfer_running(const std::string& peer_id) {
  return !peer_id.empty() && transfers_->phase_of(peer_id) != sm::PeerPhase::Idle;
}

bool LinkPeersOf::may_redial(const std::string& peer_id) { return peers_.relations->ble_trust(peer_id); }

bool LinkPeersOf::friend_gate_open(const std::string& peer_id) {
  // A peer that is no listed friend's device has no gate to pass. For a listed one the friend's
  // device list must name this device, so an unknown own id keeps the gate shut.
  auto listed = peers_.keys->friend_device(peer_id);
  if (!listed) return true;
  auto own = own_device_id();
  return own && friend_lists_device(*peers_.relations, listed->account_id, *own);
}

std::optional<std::string> LinkPeersOf::peer_of_beacon(const std::array<std::uint8_t, 8>& tag) {
  // The tag is derived again from each key, and the first match in the list's order wins.
  for (const auto& [id, key] : peers_.keys->device_keys())
    if (wires::ble::visible_tag(key) == tag) return id;
  auto announced = rows_->announced_device(encoding::to_hex(tag));
  // An announced device of another class, or of none, is not returned.
  if (announced && peers_.relations->classify(*announced) == peers::PeerClass::Friend) return announced;
  return std::nullopt;
}

}  // namespace pn::ble_service
